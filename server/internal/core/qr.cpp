#include "core/qr.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "core/format.h"

namespace quilo::core {
namespace {

constexpr int kMaxVersion = 40;

// Level M, per version (index 0 unused): error-correction codewords of each block, and the
// number of blocks.
constexpr std::array<uint8_t, kMaxVersion + 1> kECCodewords = {
    0,  10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};
constexpr std::array<uint8_t, kMaxVersion + 1> kBlocks = {
    0,  1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
    17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};

// Centre rows (and columns) of the alignment patterns, per version; 0 ends a list.
constexpr std::array<std::array<uint8_t, 7>, kMaxVersion + 1> kAlignment = {{
    {},
    {},
    {6, 18},
    {6, 22},
    {6, 26},
    {6, 30},
    {6, 34},
    {6, 22, 38},
    {6, 24, 42},
    {6, 26, 46},
    {6, 28, 50},
    {6, 30, 54},
    {6, 32, 58},
    {6, 34, 62},
    {6, 26, 46, 66},
    {6, 26, 48, 70},
    {6, 26, 50, 74},
    {6, 30, 54, 78},
    {6, 30, 56, 82},
    {6, 30, 58, 86},
    {6, 34, 62, 90},
    {6, 28, 50, 72, 94},
    {6, 26, 50, 74, 98},
    {6, 30, 54, 78, 102},
    {6, 28, 54, 80, 106},
    {6, 32, 58, 84, 110},
    {6, 30, 58, 86, 114},
    {6, 34, 62, 90, 118},
    {6, 26, 50, 74, 98, 122},
    {6, 30, 54, 78, 102, 126},
    {6, 26, 52, 78, 104, 130},
    {6, 30, 56, 82, 108, 134},
    {6, 34, 60, 86, 112, 138},
    {6, 30, 58, 86, 114, 142},
    {6, 34, 62, 90, 118, 146},
    {6, 30, 54, 78, 102, 126, 150},
    {6, 24, 50, 76, 102, 128, 154},
    {6, 28, 54, 80, 106, 132, 158},
    {6, 32, 58, 84, 110, 136, 162},
    {6, 26, 54, 82, 110, 138, 166},
    {6, 30, 58, 86, 114, 142, 170},
}};

int sideOf(int version) { return 4 * version + 17; }

int alignmentCount(int version) {
  int n = 0;
  while (n < 7 && kAlignment[version][n] != 0) ++n;
  return n;
}

// Codewords of a version: the modules left after the function patterns, by eight.
int totalCodewords(int version) {
  int side = sideOf(version);
  int modules = side * side;
  modules -= 3 * 64;           // finder patterns with their separators
  modules -= 2 * 15 + 1;       // two copies of the format information, the dark module
  modules -= 2 * (side - 16);  // timing patterns
  int k = alignmentCount(version);
  if (k > 0) modules -= 25 * (k * k - 3) - 10 * (k - 2);  // less the overlap with timing
  if (version >= 7) modules -= 2 * 18;                    // version information
  return modules / 8;
}

int dataCodewords(int version) {
  return totalCodewords(version) - kBlocks[version] * kECCodewords[version];
}

int countBits(int version) { return version <= 9 ? 8 : 16; }

// Bits that byte mode needs for n bytes: mode, count, data.
int bitsFor(size_t n, int version) { return 4 + countBits(version) + 8 * static_cast<int>(n); }

// --- Reed-Solomon over GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 ---------------

struct Galois {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  constexpr Galois() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  constexpr uint8_t mul(uint8_t a, uint8_t b) const { return a && b ? exp[log[a] + log[b]] : 0; }
};
constexpr Galois kGF;

// The generator polynomial (x - a^0)(x - a^1)...(x - a^(n-1)) without its leading 1, highest
// coefficient first.
std::vector<uint8_t> generator(int n) {
  std::vector<uint8_t> poly = {1};  // lowest degree first
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> next(poly.size() + 1, 0);
    for (size_t k = 0; k < poly.size(); ++k) {
      next[k + 1] ^= poly[k];                   // x * poly
      next[k] ^= kGF.mul(poly[k], kGF.exp[i]);  // a^i * poly
    }
    poly = std::move(next);
  }
  return std::vector<uint8_t>(poly.rbegin() + 1, poly.rend());
}

// The remainder of data * x^n divided by the generator: the n error-correction codewords.
std::vector<uint8_t> errorCorrection(const uint8_t* data, int len, const std::vector<uint8_t>& g) {
  int n = static_cast<int>(g.size());
  std::vector<uint8_t> rem(n, 0);
  for (int i = 0; i < len; ++i) {
    uint8_t factor = data[i] ^ rem[0];
    for (int j = 0; j + 1 < n; ++j) rem[j] = rem[j + 1] ^ kGF.mul(g[j], factor);
    rem[n - 1] = kGF.mul(g[n - 1], factor);
  }
  return rem;
}

// --- codewords ---------------------------------------------------------------------------

class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
  }
  size_t size() const { return bits_.size(); }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(bits_.size() / 8, 0);
    for (size_t i = 0; i < out.size() * 8; ++i) out[i / 8] |= bits_[i] << (7 - i % 8);
    return out;
  }

 private:
  std::vector<uint8_t> bits_;
};

// The data codewords of the text followed by padding, split into blocks, each with its
// error correction, interleaved in the order they are placed.
std::vector<uint8_t> codewords(std::string_view text, int version) {
  const int capacity = dataCodewords(version);
  BitWriter w;
  w.put(0b0100, 4);  // byte mode
  w.put(static_cast<uint32_t>(text.size()), countBits(version));
  for (unsigned char c : text) w.put(c, 8);
  const size_t limit = static_cast<size_t>(capacity) * 8;
  w.put(0, static_cast<int>(std::min<size_t>(4, limit - w.size())));  // terminator
  w.put(0, static_cast<int>((8 - w.size() % 8) % 8));
  std::vector<uint8_t> data = w.bytes();
  for (uint8_t pad = 0xEC; data.size() < static_cast<size_t>(capacity); pad ^= 0xEC ^ 0x11)
    data.push_back(pad);

  // Blocks: the first ones short, the last (capacity mod blocks) one codeword longer.
  const int blocks = kBlocks[version];
  const int shortLen = capacity / blocks;
  const int longCount = capacity % blocks;
  const auto g = generator(kECCodewords[version]);
  std::vector<std::vector<uint8_t>> dataBlocks, ecBlocks;
  int at = 0;
  for (int b = 0; b < blocks; ++b) {
    int len = shortLen + (b >= blocks - longCount ? 1 : 0);
    dataBlocks.emplace_back(data.begin() + at, data.begin() + at + len);
    ecBlocks.push_back(errorCorrection(data.data() + at, len, g));
    at += len;
  }

  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(totalCodewords(version)));
  for (int i = 0; i <= shortLen; ++i)
    for (const auto& block : dataBlocks)
      if (i < static_cast<int>(block.size())) out.push_back(block[i]);
  for (int i = 0; i < kECCodewords[version]; ++i)
    for (const auto& block : ecBlocks) out.push_back(block[i]);
  return out;
}

// --- the matrix --------------------------------------------------------------------------

// BCH remainder of value * x^degree divided by the generator polynomial.
uint32_t bchRemainder(uint32_t value, uint32_t generator, int degree) {
  uint32_t v = value << degree;
  for (int bit = 31; bit >= degree; --bit)
    if ((v >> bit) & 1) v ^= generator << (bit - degree);
  return v;
}

// Level M is 00 in the format information; 15 bits, masked so that it is never all light.
uint32_t formatBits(int mask) {
  uint32_t data = (0b00u << 3) | static_cast<uint32_t>(mask);
  return ((data << 10) | bchRemainder(data, 0x537, 10)) ^ 0x5412;
}

uint32_t versionBits(int version) {
  uint32_t v = static_cast<uint32_t>(version);
  return (v << 12) | bchRemainder(v, 0x1F25, 12);
}

bool maskBit(int mask, int r, int c) {
  switch (mask) {
    case 0:
      return (r + c) % 2 == 0;
    case 1:
      return r % 2 == 0;
    case 2:
      return c % 3 == 0;
    case 3:
      return (r + c) % 3 == 0;
    case 4:
      return (r / 2 + c / 3) % 2 == 0;
    case 5:
      return (r * c) % 2 + (r * c) % 3 == 0;
    case 6:
      return ((r * c) % 2 + (r * c) % 3) % 2 == 0;
    default:
      return ((r + c) % 2 + (r * c) % 3) % 2 == 0;
  }
}

// The symbol before masking: function patterns drawn and marked, data placed.
class Matrix {
 public:
  explicit Matrix(int version)
      : version_(version),
        size_(sideOf(version)),
        dark_(size_ * size_, 0),
        function_(size_ * size_, 0) {
    drawFunctionPatterns();
  }

  void placeData(const std::vector<uint8_t>& words) {
    size_t bit = 0;
    const size_t total = words.size() * 8;
    // Two columns at a time from the right, upwards and downwards in turn; the vertical
    // timing column is skipped. Bits past the codewords are the zero remainder bits.
    for (int right = size_ - 1; right >= 1; right -= 2) {
      if (right == 6) right = 5;
      bool upward = ((size_ - 1 - right) / 2) % 2 == 0;
      for (int i = 0; i < size_; ++i) {
        int r = upward ? size_ - 1 - i : i;
        for (int c = right; c >= right - 1; --c) {
          if (function_[r * size_ + c]) continue;
          bool on = bit < total && ((words[bit / 8] >> (7 - bit % 8)) & 1);
          dark_[r * size_ + c] = on;
          ++bit;
        }
      }
    }
  }

  QRCode masked(int mask) const {
    QRCode qr{version_, size_, mask, dark_};
    for (int r = 0; r < size_; ++r)
      for (int c = 0; c < size_; ++c)
        if (!function_[r * size_ + c] && maskBit(mask, r, c)) qr.Modules[r * size_ + c] ^= 1;
    drawFormat(qr, formatBits(mask));
    return qr;
  }

 private:
  void set(int r, int c, bool dark) {
    dark_[r * size_ + c] = dark;
    function_[r * size_ + c] = 1;
  }

  void drawFunctionPatterns() {
    // Finder patterns with their light separators, at three corners.
    const std::pair<int, int> corners[] = {{0, 0}, {0, size_ - 7}, {size_ - 7, 0}};
    for (auto [top, left] : corners)
      for (int dr = -1; dr <= 7; ++dr)
        for (int dc = -1; dc <= 7; ++dc) {
          int r = top + dr, c = left + dc;
          if (r < 0 || c < 0 || r >= size_ || c >= size_) continue;
          int ring = std::max(std::abs(dr - 3), std::abs(dc - 3));
          set(r, c, ring != 2 && ring != 4);
        }
    // Timing patterns.
    for (int i = 8; i < size_ - 8; ++i) {
      set(6, i, i % 2 == 0);
      set(i, 6, i % 2 == 0);
    }
    // Alignment patterns, except where they would cover a finder pattern.
    const int k = alignmentCount(version_);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) {
        if ((i == 0 && j == 0) || (i == 0 && j == k - 1) || (i == k - 1 && j == 0)) continue;
        int cr = kAlignment[version_][i], cc = kAlignment[version_][j];
        for (int dr = -2; dr <= 2; ++dr)
          for (int dc = -2; dc <= 2; ++dc)
            set(cr + dr, cc + dc, std::max(std::abs(dr), std::abs(dc)) != 1);
      }
    // Format information is reserved here and written with each mask; the dark module.
    QRCode reserve{version_, size_, 0, dark_};
    drawFormat(reserve, 0, &function_);
    set(size_ - 8, 8, true);
    // Version information: two blocks of 6 x 3 modules beside the finder patterns.
    if (version_ >= 7) {
      uint32_t bits = versionBits(version_);
      for (int i = 0; i < 18; ++i) {
        bool on = (bits >> i) & 1;
        int a = size_ - 11 + i % 3, b = i / 3;
        set(a, b, on);  // lower left
        set(b, a, on);  // upper right
      }
    }
  }

  // Writes the 15 format bits in both copies (bit 0 is the least significant); with a
  // function map given, marks their places in it instead.
  void drawFormat(QRCode& qr, uint32_t bits, std::vector<uint8_t>* mark = nullptr) const {
    const int n = size_;
    auto put = [&](int r, int c, int i) {
      if (mark)
        (*mark)[r * n + c] = 1;
      else
        qr.Modules[r * n + c] = (bits >> i) & 1;
    };
    // Around the upper-left finder pattern: down column 8, then leftwards along row 8.
    for (int i = 0; i <= 5; ++i) put(i, 8, i);
    put(7, 8, 6);
    put(8, 8, 7);
    put(8, 7, 8);
    for (int i = 9; i < 15; ++i) put(8, 14 - i, i);
    // The second copy: row 8 from the right edge, then column 8 up to the bottom edge.
    for (int i = 0; i < 8; ++i) put(8, n - 1 - i, i);
    for (int i = 8; i < 15; ++i) put(n - 15 + i, 8, i);
  }

  int version_;
  int size_;
  std::vector<uint8_t> dark_;
  std::vector<uint8_t> function_;
};

// The smallest version that holds n bytes, or 0 when none does.
int versionFor(size_t n) {
  for (int v = 1; v <= kMaxVersion; ++v)
    if (bitsFor(n, v) <= dataCodewords(v) * 8) return v;
  return 0;
}

Result<Matrix> build(std::string_view text) {
  int version = versionFor(text.size());
  if (version == 0)
    return Fail(Errorf("qr: %d bytes do not fit in a symbol of level M (at most %d)", text.size(),
                       kQRMaxBytes));
  Matrix m(version);
  m.placeData(codewords(text, version));
  return m;
}

}  // namespace

int qrPenalty(const QRCode& qr) {
  const int n = qr.Size;
  auto at = [&](int r, int c) { return qr.Modules[r * n + c] != 0; };
  int score = 0;
  // Runs of five or more modules of one colour in a row or a column: 3, plus 1 for each
  // module past five. Finder-like patterns 1011101 with four light modules on one side: 40.
  for (int line = 0; line < n; ++line)
    for (bool rows : {true, false}) {
      auto get = [&](int i) { return rows ? at(line, i) : at(i, line); };
      int run = 0;
      for (int i = 0; i < n; ++i) {
        run = (i > 0 && get(i) == get(i - 1)) ? run + 1 : 1;
        if (run == 5) score += 3;
        if (run > 5) score += 1;
      }
      static constexpr bool kFinder[7] = {1, 0, 1, 1, 1, 0, 1};
      for (int i = 0; i + 7 <= n; ++i) {
        bool match = true;
        for (int k = 0; k < 7 && match; ++k) match = get(i + k) == kFinder[k];
        if (!match) continue;
        auto lightRun = [&](int from) {
          if (from < 0 || from + 4 > n) return false;
          for (int k = from; k < from + 4; ++k)
            if (get(k)) return false;
          return true;
        };
        if (lightRun(i - 4)) score += 40;
        if (lightRun(i + 7)) score += 40;
      }
    }
  // Blocks of 2 x 2 modules of one colour: 3 each.
  for (int r = 0; r + 1 < n; ++r)
    for (int c = 0; c + 1 < n; ++c) {
      bool d = at(r, c);
      if (at(r, c + 1) == d && at(r + 1, c) == d && at(r + 1, c + 1) == d) score += 3;
    }
  // Balance: 10 for every full 5 % that the share of dark modules lies away from 50 %.
  int dark = 0;
  for (uint8_t m : qr.Modules) dark += m;
  const int total = n * n;
  score += 10 * (std::abs(dark * 20 - total * 10) / total);
  return score;
}

Result<QRCode> encodeQRMasked(std::string_view text, int mask) {
  auto m = build(text);
  if (!m) return Fail(m.error());
  return m->masked(mask & 7);
}

Result<QRCode> EncodeQR(std::string_view text) {
  auto m = build(text);
  if (!m) return Fail(m.error());
  QRCode best;
  int bestScore = std::numeric_limits<int>::max();
  for (int mask = 0; mask < 8; ++mask) {
    QRCode qr = m->masked(mask);
    int score = qrPenalty(qr);
    if (score < bestScore) {
      bestScore = score;
      best = std::move(qr);
    }
  }
  return best;
}

}  // namespace quilo::core
