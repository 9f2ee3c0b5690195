// The answers a scripted user gives at the logon screen, one a line:
//
//   # a comment; blank lines are skipped
//   answer 42        the answer to the next question of the tile
//   cancel 1.5       during the next wait the screen asks the tile to stop after 1.5 s
//   leave            at the next question the user leaves the tile
//
// Steps are taken in order: a `cancel` when the next wait begins, the others at the next
// question. When the script has run out, the keyboard answers.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace logonui {

struct Step {
  enum Kind { Answer, Cancel, Leave } kind = Answer;
  std::string text;                    // Answer
  std::chrono::milliseconds after{0};  // Cancel
};

class Script {
 public:
  // Parses the text; errors name the line ("строка 3: ...").
  static quilo::core::Result<Script> Parse(std::string_view text);
  void Add(Step s) { steps_.push_back(std::move(s)); }

  // The cancellation for the wait that begins now, when it is the next step.
  std::optional<std::chrono::milliseconds> TakeCancel();
  // The answer or the leaving for the question asked now, when one is next; a cancel step
  // that was never reached is passed over.
  std::optional<Step> TakeReply();

 private:
  std::deque<Step> steps_;
};

}  // namespace logonui
