/*
 * Checks script parsing and the order in which steps leave the queue, with short literal scripts
 * and exact error texts.
 */
#include "script.h"

#include <gtest/gtest.h>

namespace logonui {
namespace {

TEST(Script, StepsInOrder) {
  // The comment, blank line, indent, CRLF, doubled space and trailing space must all vanish
  // without changing the steps.
  auto s =
      Script::Parse("# number first\nanswer 42\n\n  cancel 1.5\r\nanswer  7KQ2-M9XD \nleave\n");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->TakeCancel());  // the answer comes first
  auto a = s->TakeReply();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "42");
  EXPECT_EQ(s->TakeCancel(), std::chrono::milliseconds(1500));
  a = s->TakeReply();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "7KQ2-M9XD");
  a = s->TakeReply();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Step::Leave);
  EXPECT_FALSE(s->TakeReply());  // the keyboard's turn
}

TEST(Script, CancelNotReachedIsPassedOver) {
  // The bare cancel parses as a zero delay, and TakeReply must drop it to reach the answer.
  auto s = Script::Parse("cancel\nanswer 1\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TakeReply()->text, "1");
}

TEST(Script, BadStepsNameTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"answer 1\nsubmit\n",
       "строка 2: непонятный шаг \"submit\" (answer ТЕКСТ, cancel СЕКУНДЫ, leave)"},
      {"cancel soon", "строка 1: после cancel ждут число секунд, а не \"soon\""},
      {"cancel -1", "строка 1: после cancel ждут число секунд, а не \"-1\""},
      {"leave now", "строка 1: непонятный шаг \"leave now\" (answer ТЕКСТ, cancel СЕКУНДЫ, leave)"},
  };
  for (const Case& c : cases) {
    auto s = Script::Parse(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace logonui
