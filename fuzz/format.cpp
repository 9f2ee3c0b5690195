// The formatter of the system's texts: the input is a format (up to the first NUL) and text
// for its arguments. Go-style quoting of any text gives valid UTF-8 between double quotes.
#include "core/error.h"
#include "core/format.h"
#include "core/utf8.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  auto parts = fuzz::Split(fuzz::Text(data, size), '\0', 2);
  std::string_view format = parts[0], arg = parts.size() > 1 ? parts[1] : "";
  int64_t number = static_cast<int64_t>(arg.size()) * 7919 - 40000;
  core::Error err = core::Errorf("cause %s", arg);
  core::FormatArgs(format, {arg, number, static_cast<uint64_t>(number), arg.empty(), err,
                            std::chrono::seconds(number), 1.5 * static_cast<double>(number)});
  core::ErrorfArgs(format, {err, arg});
  std::string q = core::Quote(arg);
  fuzz::Require(q.size() >= 2 && q.front() == '"' && q.back() == '"', "a quoted text is quoted", q);
  fuzz::Require(core::ValidUTF8(q), "a quoted text is valid UTF-8", q);
  core::CutRunes(arg, static_cast<size_t>(size % 40));
  core::FormatDuration(core::Duration(number * 1000003));
  return 0;
}
