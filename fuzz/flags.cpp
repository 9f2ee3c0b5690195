// The option parser over command arguments (the input's NUL-separated parts), with options
// of every kind. Parsing either succeeds with the remaining arguments a tail of the input, or
// fails with a message.
#include <sstream>

#include "core/flags.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quilo;
  std::vector<std::string> args;
  for (std::string_view a : fuzz::Split(fuzz::Text(data, size), '\0', 64)) args.emplace_back(a);
  core::FlagSet fs("fuzz");
  std::ostringstream out;
  fs.SetOutput(out);
  fs.String("relay", "", "relay URL");
  fs.Bool("yes", false, "answer yes");
  fs.Int("n", 3, "count");
  auto code = fs.ParseReporting(args);
  if (!code) {
    const auto& rest = fs.Args();
    fuzz::Require(rest.size() <= args.size() &&
                      std::equal(rest.begin(), rest.end(), args.end() - rest.size()),
                  "the remaining arguments are the input's last ones");
  } else {
    fuzz::Require(*code == 0 || *code == 2, "a usage error exits with 2, help with 0");
  }
  fs.Defaults();
  return 0;
}
