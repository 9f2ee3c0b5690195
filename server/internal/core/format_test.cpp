#include "core/format.h"

#include <gtest/gtest.h>

namespace quilo::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(Format, Verbs) {
  Error inner("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "a", 5), "a=5"},
      {Sprintf("%v %v %v", true, -3, std::string("x")), "true -3 x"},
      {Sprintf("%q", "привет\n"), "\"привет\\n\""},
      {Sprintf("%q", std::string("a\"b\\\x01\x7f")), "\"a\\\"b\\\\\\x01\\x7f\""},
      {Sprintf("%q", std::string("\xff\xfe ok")), "\"\\xff\\xfe ok\""},
      {Sprintf("%q", "\u00a0\u200b"), "\"\\u00a0\\u200b\""},
      {Sprintf("%q", "\u061c\u202e\U000E0100"), "\"\\u061c\\u202e\U000E0100\""},
      {Sprintf("%.20q", "абвгдеёжзийклмнопрстуфхцчшщ"), "\"абвгдеёжзийклмнопрст\""},
      {Sprintf("%.3s|%-4s|%4d|%04d", "abcdef", "x", 7, -7), "abc|x   |   7|-007"},
      {Sprintf("%w", inner), "boom"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%v", seconds(45)), "45s"},
      // Widths and precisions past a million: no overflow, no giant padding.
      {Sprintf("a%99999999999sb", "x"), "a%!(NOVERB)%!(EXTRA string=x)"},
      {Sprintf("%.99999999999s|", "x"), "%!(NOVERB)%!(EXTRA string=x)"},
      {Sprintf("%*s|", int64_t{1} << 40, "x"), "%!(BADWIDTH)x|"},
      {Sprintf("%.*s|", int64_t{-2000000}, "xy"), "%!(BADPREC)xy|"},
      {Sprintf("%*s|", 3, "x"), "  x|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Durations) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {seconds(60), "1m0s"},       {minutes(15), "15m0s"},      {seconds(45), "45s"},
      {hours(1), "1h0m0s"},        {Duration(0), "0s"},         {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"}, {Duration(1500), "1.5µs"},  {Duration(-seconds(90)), "-1m30s"},
      {hours(26) + seconds(1), "26h0m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Errors, WrapIsAsJoin) {
  const Error sentinel = Sentinel("shared");
  struct Payload {
    int status;
  };
  Error typed = Error::Typed("relay: 404 not found", Payload{404});
  Error wrapped = Errorf("outer: %w", Errorf("middle %s: %w", "x", sentinel));
  EXPECT_EQ(wrapped.Message(), "outer: middle x: shared");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, Sentinel("shared")));  // identity, not text
  EXPECT_FALSE(Is(Errorf("outer: %v", sentinel), sentinel));

  Error joined = Join({Errorf("phone 1: %w", typed), Error("phone 2: timeout")});
  EXPECT_EQ(joined.Message(), "phone 1: relay: 404 not found\nphone 2: timeout");
  const Payload* p = As<Payload>(joined);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 404);
  EXPECT_EQ(As<Payload>(Error("plain")), nullptr);
}

}  // namespace
}  // namespace quilo::core
