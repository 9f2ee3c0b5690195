// Symbols of every size the encoder makes, read back by an independent decoder (zbarimg).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/qr.h"
#include "testing/testing.h"

namespace quilo::core {
namespace {

// Draws the symbol as a PBM image (4 pixels a module, 4 light modules around it) and returns
// what zbarimg reads from it; empty when it reads nothing.
std::string zbarRead(const QRCode& qr) {
  constexpr int kScale = 4, kQuiet = 4;
  testing::TempDir dir;
  const int side = (qr.Size + 2 * kQuiet) * kScale;
  std::string image = "P1\n" + std::to_string(side) + " " + std::to_string(side) + "\n";
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x)
      image += qr.Dark(y / kScale - kQuiet, x / kScale - kQuiet) ? "1 " : "0 ";
    image += '\n';
  }
  testing::WriteFile(dir.path() / "qr.pbm", image);
  std::string cmd = "zbarimg --nodbus --quiet --raw -Sdisable -Sqrcode.enable '" +
                    dir.Join("qr.pbm") + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string randomText(size_t n, unsigned seed) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789%&=?:/.-_~+";
  std::mt19937 rng(seed);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kChars[rng() % kChars.size()];
  return s;
}

TEST(QRDecode, EveryVersionReadsBack) {
  // Lengths that fill versions 1 to 40 at various points, the limit included.
  for (size_t n :
       {1, 14, 26, 62, 106, 122, 152, 213, 331, 412, 624, 858, 1093, 1370, 1732, 2071, 2331}) {
    std::string text = randomText(n, static_cast<unsigned>(n));
    auto qr = EncodeQR(text);
    ASSERT_TRUE(qr) << n;
    EXPECT_EQ(zbarRead(*qr), text) << n << " bytes, version " << qr->Version;
  }
  // UTF-8 text goes as its bytes.
  std::string bytes = "сервер@ПК";
  EXPECT_EQ(zbarRead(*EncodeQR(bytes)), bytes);
}

TEST(QRDecode, EveryMaskAndEachCopyOfTheFormatAndVersionInformation) {
  const std::string text = randomText(300, 7);  // version 13: with version information
  for (int mask = 0; mask < 8; ++mask) {
    auto qr = encodeQRMasked(text, mask);
    ASSERT_TRUE(qr);
    EXPECT_EQ(zbarRead(*qr), text) << "mask " << mask;
  }
  // With one copy spoilt the other alone must read; with both spoilt nothing reads.
  const QRCode good = *EncodeQR(text);
  const int n = good.Size;
  using Spoil = std::function<void(QRCode&)>;
  auto flip = [n](QRCode& qr, int r, int c) { qr.Modules[r * n + c] ^= 1; };
  Spoil formatUpperLeft = [&](QRCode& qr) {
    for (int i = 0; i <= 8; ++i)
      if (i != 6) flip(qr, i, 8), flip(qr, 8, i);
  };
  Spoil formatSecond = [&](QRCode& qr) {
    for (int i = 0; i < 8; ++i) flip(qr, 8, n - 1 - i);
    for (int i = n - 7; i < n; ++i) flip(qr, i, 8);
  };
  Spoil versionLowerLeft = [&](QRCode& qr) {
    for (int i = 0; i < 18; ++i) flip(qr, n - 11 + i % 3, i / 3);
  };
  Spoil versionUpperRight = [&](QRCode& qr) {
    for (int i = 0; i < 18; ++i) flip(qr, i / 3, n - 11 + i % 3);
  };
  struct Case {
    const char* name;
    std::vector<Spoil> spoil;
    bool reads;
  } cases[] = {
      {"format, upper left", {formatUpperLeft}, true},
      {"format, second copy", {formatSecond}, true},
      {"format, both copies", {formatUpperLeft, formatSecond}, false},
      {"version, lower left", {versionLowerLeft}, true},
      {"version, upper right", {versionUpperRight}, true},
      {"version, both blocks", {versionLowerLeft, versionUpperRight}, false},
  };
  for (const auto& c : cases) {
    QRCode qr = good;
    for (const auto& spoil : c.spoil) spoil(qr);
    EXPECT_EQ(zbarRead(qr) == text, c.reads) << c.name;
  }
}

}  // namespace
}  // namespace quilo::core
