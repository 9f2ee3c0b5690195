#include "core/qr.h"

#include <gtest/gtest.h>

#include <string>

namespace quilo::core {
namespace {

TEST(QR, SmallestVersionThatHoldsTheText) {
  // The most bytes of each version at level M, and one byte more.
  struct Case {
    size_t bytes;
    int version;
  } cases[] = {{0, 1},   {14, 1},   {15, 2},   {26, 2},    {122, 7},
               {123, 8}, {213, 10}, {214, 11}, {1370, 30}, {2331, 40}};
  for (const auto& c : cases) {
    auto qr = EncodeQR(std::string(c.bytes, 'a'));
    ASSERT_TRUE(qr) << c.bytes;
    EXPECT_EQ(qr->Version, c.version) << c.bytes;
    EXPECT_EQ(qr->Size, 4 * c.version + 17) << c.bytes;
    EXPECT_EQ(qr->Modules.size(), static_cast<size_t>(qr->Size * qr->Size));
  }
  auto tooLong = EncodeQR(std::string(kQRMaxBytes + 1, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(),
            "qr: 2332 bytes do not fit in a symbol of level M (at most 2331)");
}

TEST(QR, FinderPatternsAndQuietOutside) {
  auto qr = EncodeQR("quilo://pair?code=ABCD2345");
  ASSERT_TRUE(qr);
  const int n = qr->Size;
  for (auto [top, left] : {std::pair{0, 0}, std::pair{0, n - 7}, std::pair{n - 7, 0}}) {
    for (int i = 0; i < 7; ++i) {
      EXPECT_TRUE(qr->Dark(top, left + i) && qr->Dark(top + 6, left + i));
      EXPECT_TRUE(qr->Dark(top + i, left) && qr->Dark(top + i, left + 6));
    }
    EXPECT_FALSE(qr->Dark(top + 1, left + 1));
    EXPECT_TRUE(qr->Dark(top + 3, left + 3));
  }
  EXPECT_TRUE(qr->Dark(n - 8, 8));  // the dark module
  EXPECT_FALSE(qr->Dark(-1, 0));
  EXPECT_FALSE(qr->Dark(0, n));
}

TEST(QR, PenaltyRules) {
  auto square = [](int n, auto dark) {
    QRCode qr{1, n, 0, std::vector<uint8_t>(n * n, 0)};
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) qr.Modules[r * n + c] = dark(r, c);
    return qr;
  };
  // All light 5 x 5: ten runs of five (3 each), sixteen uniform 2 x 2 blocks (3 each), no
  // dark module at all (10 for each full 5 % away from half).
  EXPECT_EQ(qrPenalty(square(5, [](int, int) { return false; })), 30 + 48 + 100);
  // A checkerboard scores nothing.
  EXPECT_EQ(qrPenalty(square(5, [](int r, int c) { return (r + c) % 2 == 0; })), 0);
  // 11 x 11, all light but row 5 = 1011101 0000: one finder-like pattern (40); runs 174,
  // blocks 86 x 3, five dark modules of 121 (90).
  const std::string row = "10111010000";
  EXPECT_EQ(qrPenalty(square(11, [&](int r, int c) { return r == 5 && row[c] == '1'; })),
            174 + 40 + 258 + 90);
}

TEST(QR, MaskWithTheLowestPenaltyIsChosen) {
  const std::string text = "quilo://pair?code=K7QX92MD&relay=https%3A%2F%2Frelay.example.com";
  auto best = EncodeQR(text);
  ASSERT_TRUE(best);
  for (int mask = 0; mask < 8; ++mask) {
    auto qr = encodeQRMasked(text, mask);
    ASSERT_TRUE(qr);
    EXPECT_EQ(qr->Mask, mask);
    EXPECT_GE(qrPenalty(*qr), qrPenalty(*best)) << mask;
    if (mask == best->Mask) {
      EXPECT_EQ(qr->Modules, best->Modules);
    }
  }
}

}  // namespace
}  // namespace quilo::core
