/*
 * Grows and wipes the buffers that hold secrets, and converts text between UTF-16 and UTF-8 inside
 * them. Memory is zero-filled before it is freed, and the small stack arrays used while encoding
 * are wiped as well. Both conversions work one code point at a time, put U+FFFD in place of
 * malformed input instead of failing, and return false, with the output cleared, only when an
 * append fails.
 */
#include "secret.h"

#include <cstdint>
#include <cstdlib>

namespace credprov {

template <class T>
void SecureBuffer<T>::Release() {
  if (data_) {
    // The whole capacity and the extra terminator slot are wiped, not just size_, since longer
    // earlier text may remain behind the current end.
    SecureZero(data_, (cap_ + 1) * sizeof(T));
    std::free(data_);
  }
  data_ = nullptr;
  size_ = cap_ = 0;
}

template <class T>
bool SecureBuffer<T>::reserve(size_t n) {
  // Without data_ even n = 0 allocates, so success always leaves a buffer.
  if (data_ && n <= cap_) return true;
  // Since cap_ is at most n when the buffer grows, doubling stays below SIZE_MAX / sizeof(T), and
  // the byte count with the terminator cannot overflow.
  if (n >= SIZE_MAX / sizeof(T) / 2) return false;
  // Doubles, or jumps straight to n when that is more: from 15, a need of 16 gives 30 and a need
  // of 40 gives 40.
  size_t cap = cap_ * 2 > n ? cap_ * 2 : n;
  if (cap < 15) cap = 15;
  // A fresh block is used instead of realloc, which could move the data and leave an unwiped copy
  // behind.
  T* p = static_cast<T*>(std::malloc((cap + 1) * sizeof(T)));
  if (!p) return false;
  std::memset(p, 0, (cap + 1) * sizeof(T));
  if (data_) {
    std::memcpy(p, data_, size_ * sizeof(T));
    SecureZero(data_, (cap_ + 1) * sizeof(T));
    std::free(data_);
  }
  data_ = p;
  cap_ = cap;
  return true;
}

// The member bodies above are visible only here, so a buffer of another character type needs its
// own line.
template class SecureBuffer<char16_t>;
template class SecureBuffer<char>;

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool appendUtf8(Bytes& out, char32_t r) {
  char b[4];
  size_t n;
  if (r < 0x80) {
    b[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    // U+0416 becomes D0 96: the top bits 0x10 go under C0 and the low six, 0x16, under 80.
    b[0] = static_cast<char>(0xC0 | (r >> 6));
    b[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (r >> 12));
    b[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (r >> 18));
    b[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  bool ok = out.Append(b, n);
  SecureZero(b, sizeof b);
  return ok;
}

bool appendUtf16(Text& out, char32_t r) {
  if (r < 0x10000) return out.Append(static_cast<char16_t>(r));
  // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00.
  r -= 0x10000;
  char16_t pair[2] = {static_cast<char16_t>(0xD800 + (r >> 10)),
                      static_cast<char16_t>(0xDC00 + (r & 0x3FF))};
  bool ok = out.Append(pair, 2);
  SecureZero(pair, sizeof pair);
  return ok;
}

// Decodes one UTF-8 sequence at s[i]; invalid or truncated sequences give U+FFFD for one byte.
char32_t decodeUtf8(std::string_view s, size_t& i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t need;
  char32_t r, min;
  // C0 and C1 are left out because they could only start overlong forms; 80 to BF are continuation
  // bytes and cannot start a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, r = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size() || (at(i + k) & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so a good character after a broken one survives: E2 41
      // gives U+FFFD and then "A".
      ++i;
      return kReplacement;
    }
    r = (r << 6) | (at(i + k) & 0x3F);
  }
  // Refuses overlong forms such as E0 80 80, encoded surrogates, and values past the Unicode range
  // such as F4 90 80 80, which is 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += need + 1;
  return r;
}

}  // namespace

bool ToUtf8(std::u16string_view in, Bytes& out) {
  out.Clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t r = in[i];
    // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 + 0xF400
    // + 0x200 = U+1F600. A lone half becomes U+FFFD below.
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r <= 0xDFFF) {
      r = kReplacement;
    }
    if (!appendUtf8(out, r)) {
      out.Clear();
      return false;
    }
  }
  return true;
}

bool ToUtf16(std::string_view in, Text& out) {
  out.Clear();
  for (size_t i = 0; i < in.size();) {
    // decodeUtf8 moves i on by at least one byte even for bad input, so the loop ends.
    if (!appendUtf16(out, decodeUtf8(in, i))) {
      out.Clear();
      return false;
    }
  }
  return true;
}

}  // namespace credprov
