/*
 * Turns script text into a queue of steps and hands them out from its front. Parse either accepts
 * the whole text or returns an error for the first bad line, without any steps. TakeCancel removes
 * a step only when a cancel is in front, while TakeReply drops leading cancels and removes what
 * follows, so a step is handed out once at most.
 */
#include "script.h"

#include <charconv>

#include "core/format.h"

namespace logonui {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

quilo::core::Result<Script> Script::Parse(std::string_view text) {
  Script script;
  int number = 0;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = trim(text.substr(0, lf));
    // Without a line feed left, the rest becomes empty and the loop ends after this line.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // Skipped lines count too, so errors give the line number in the text.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    size_t space = line.find_first_of(" \t");
    std::string_view word = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? "" : trim(line.substr(space));
    if (word == "answer") {
      script.Add({Step::Answer, std::string(rest), {}});
    } else if (word == "leave" && rest.empty()) {
      script.Add({Step::Leave, {}, {}});
    } else if (word == "cancel") {
      double seconds = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
      // A bare cancel keeps 0 seconds; otherwise the number must fill rest, so "1.5s" is refused.
      if (!rest.empty() && (ec != std::errc() || end != rest.data() + rest.size() || seconds < 0)) {
        return quilo::core::Fail(quilo::core::Sprintf(
            "строка %d: после cancel ждут число секунд, а не %q", number, rest));
      }
      // Fractions of a millisecond are cut off; 1.5 gives 1500 ms.
      script.Add(
          {Step::Cancel, {}, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000))});
    } else {
      return quilo::core::Fail(quilo::core::Sprintf(
          "строка %d: непонятный шаг %q (answer ТЕКСТ, cancel СЕКУНДЫ, leave)", number, line));
    }
  }
  return script;
}

std::optional<std::chrono::milliseconds> Script::TakeCancel() {
  if (steps_.empty() || steps_.front().kind != Step::Cancel) return std::nullopt;
  auto after = steps_.front().after;
  steps_.pop_front();
  return after;
}

std::optional<Step> Script::TakeReply() {
  while (!steps_.empty() && steps_.front().kind == Step::Cancel) steps_.pop_front();
  if (steps_.empty()) return std::nullopt;
  Step s = std::move(steps_.front());
  steps_.pop_front();
  return s;
}

}  // namespace logonui
