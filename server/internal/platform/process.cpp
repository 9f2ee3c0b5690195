/*
 * Turns a child's unsuccessful end into an error, and quotes the words of a Windows command line
 * one by one.
 */
#include "platform/process.h"

#include "core/format.h"

namespace quilo::platform {

std::optional<core::Error> Exit::Err() const {
  // Tested first, because Code is -1 after a signal.
  if (!Signal.empty()) return core::Error("signal: " + Signal);
  if (Code != 0) return core::Errorf("exit status %d", Code);
  return std::nullopt;
}

std::string QuoteArg(std::string_view a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(a);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character decides: before a quote 1 becomes 3,
    // elsewhere it stays 1.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Doubled, or the last one would escape the closing quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = QuoteArg(program);
  for (const std::string& a : args) line += " " + QuoteArg(a);
  return line;
}

}  // namespace quilo::platform
