/*
 * Table-driven checks of the text conversions alone, with no pipe or service: the line escaping
 * both ways, then UTF-16 to UTF-8 and back, malformed input included. The escaping loops take a
 * fresh buffer per case because both functions append.
 */
#include "channel.h"

#include <gtest/gtest.h>

namespace credprov {
namespace {

TEST(LineEscaping, EscapeAndUnescape) {
  struct Case {
    std::string plain, escaped;
  } cases[] = {
      {"42", "42"},
      {"a\r\nb", "a\\nb"},  // CR dropped, LF escaped
      {"C:\\Users", "C:\\\\Users"},
      {"\\n", "\\\\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_TRUE(EscapeText(c.plain, out));
    EXPECT_EQ(out.view(), c.escaped);
  }
  // A separate table because unescaping is no exact inverse: a CR dropped by escaping cannot
  // return, and forms escaping does not produce, such as \x, are accepted.
  struct Back {
    std::string escaped, plain;
  } back[] = {
      {"a\\nb", "a\nb"},
      {"C:\\\\Users", "C:\\Users"},
      {"\\x", "x"},
      {"end\\", "end\\"},  // a lone backslash at the end stays
      {"Вход отклонён на телефоне.", "Вход отклонён на телефоне."},
  };
  for (const Back& c : back) {
    Bytes out;
    ASSERT_TRUE(UnescapeText(c.escaped, out));
    EXPECT_EQ(out.view(), c.plain);
  }
}

TEST(SecretText, ConvertsUtf16AndUtf8) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {u"alice", "alice"},
      {u"Пётр", "Пётр"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},  // a lone surrogate
  };
  for (const Case& c : cases) {
    Bytes b;
    ASSERT_TRUE(ToUtf8(c.wide, b));
    EXPECT_EQ(b.view(), c.utf8);
  }
  Text t;
  ASSERT_TRUE(
      ToUtf16("a\xFF"
              "b",
              t));  // an invalid byte
  EXPECT_EQ(t.view(), u"a\uFFFDb");
  // t still holds the previous result, so this also shows that ToUtf16 replaces its output.
  ASSERT_TRUE(ToUtf16("\xF0\x9F\x98\x80", t));
  EXPECT_EQ(t.view(), u"\U0001F600");
}

}  // namespace
}  // namespace credprov
