// The text codecs: Base64 (standard and URL-safe), hexadecimal, UTF-8 repair and UTF-16
// conversion. What decodes encodes to a text that decodes to the same bytes.
#include "core/encoding.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  std::string_view text = fuzz::Text(data, size);
  if (auto b = core::Base64Decode(text)) {
    auto back = core::Base64Decode(core::Base64Encode(*b));
    fuzz::Require(back && *back == *b, "Base64 decodes what it encodes");
  }
  if (auto b = core::Base64URLDecode(text)) {
    auto back = core::Base64URLDecode(core::Base64URLEncode(*b));
    fuzz::Require(back && *back == *b, "URL-safe Base64 decodes what it encodes");
  }
  if (auto b = core::HexDecode(text))
    fuzz::Require(core::HexEncode(*b) == core::ToLower(text), "hexadecimal round trip");
  std::string valid = core::ToValidUTF8(text);
  fuzz::Require(core::ValidUTF8(valid), "repaired text is valid UTF-8");
  fuzz::Require(core::ValidUTF8(text) == (valid == text), "valid text needs no repair");
  fuzz::Require(core::FromUTF16(core::ToUTF16(valid)) == valid, "UTF-16 round trip", valid);
  std::u16string units(reinterpret_cast<const char16_t*>(data), size / 2);
  fuzz::Require(core::ValidUTF8(core::FromUTF16(units)), "UTF-16 converts to valid UTF-8");
  return 0;
}
