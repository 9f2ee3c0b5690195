// The Windows command-line rules: splitting as CommandLineToArgvW does, and expanding
// %NAME% as ExpandEnvironmentStrings does.
#include <cstdlib>

#include "service_state.h"

namespace winsim {

// A blank line gives no arguments at all. Otherwise the first element is the program name, which
// follows simpler quoting rules than the rest.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  auto blank = [&](size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  // The program name: up to the closing quote, or to the first blank; no escapes.
  while (i < line.size() && blank(i)) ++i;
  if (i == line.size()) return args;
  std::string program;
  if (line[i] == '"') {
    size_t end = line.find('"', i + 1);
    // Without a closing quote the name runs to the end of the line. Text right after the quote
    // starts the next argument: "a b"c gives a b, then c.
    program = std::string(line.substr(i + 1, end == std::string_view::npos ? end : end - i - 1));
    i = end == std::string_view::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && !blank(i)) program += line[i++];
  }
  args.push_back(std::move(program));

  while (true) {
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      if (line[i] == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        // Backslashes are special only before a quote. Three and a quote give one backslash and a
        // literal quote; two and a quote give one backslash, and the quote is left for the next
        // pass to open or close quoting.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is one literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    // Pushed even when empty, so "" on its own is an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

namespace internal {

// An unset name stays in the text with its percent signs, and inserted values are not expanded
// again.
std::string ExpandEnvironment(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 1, close - open - 1));
    const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
    if (v)
      out += v;
    else
      out.append(text.substr(open, close - open + 1));
    // The closing percent sign is used up either way, so it cannot open the next name.
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace internal
}  // namespace winsim
