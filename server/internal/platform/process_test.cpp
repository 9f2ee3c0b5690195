/*
 * Runs the test binary itself as the child: self() names a role in the first argument, the role
 * registered under that name does the work, and the test judges what Run or StartDetached brings
 * about. Quoting and the path search are also checked directly, without a child. The roles are
 * registered in a global's initializer, before the tests run.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "platform/os.h"
#include "testing/testing.h"

namespace quilo::platform {
namespace {

using namespace std::chrono_literals;

// Child roles: print the arguments one per line and exit with the first one as status; sleep;
// write a file (the detached start).
const bool kRoles = [] {
  testing::RegisterChild("echo-exit", [](const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size(); ++i) std::cout << args[i] << "\n";
    return std::stoi(args.at(0));
  });
  testing::RegisterChild("sleep", [](const std::vector<std::string>&) {
    // Longer than the 30s bound of the kill test, so a child left running makes that test fail.
    std::this_thread::sleep_for(60s);
    return 0;
  });
  testing::RegisterChild("touch", [](const std::vector<std::string>& args) {
    // The content is the child's working folder, which lets the test check Dir as well as the
    // start.
    testing::WriteFile(args.at(0), std::filesystem::current_path().string());
    return 0;
  });
  return true;
}();

Command self(const std::string& role, std::vector<std::string> args) {
  Command c;
  c.Program = *SelfPath();
  c.Args = {"--quilo-child=" + role};
  c.Args.insert(c.Args.end(), args.begin(), args.end());
  return c;
}

Command named(const std::string& program) {
  Command c;
  c.Program = program;
  return c;
}

TEST(Process, CapturesOutputAndExitStatusWithArgumentsIntact) {
  // Blanks, quotes and trailing backslashes survive the Windows command line too.
  Command c = self("echo-exit", {"3", "two words", "say \"hi\"", "dir\\", ""});
  c.CaptureStdout = true;
  auto ran = platform::Run(core::Context::Background(), c);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->Code, 3);
  ASSERT_TRUE(ran->Err());
  EXPECT_EQ(ran->Err()->Message(), "exit status 3");
  std::string out = ran->Out;
  // On Windows the child's text-mode output turns each \n into \r\n.
  std::erase(out, '\r');
  EXPECT_EQ(out, "two words\nsay \"hi\"\ndir\\\n\n");

  c = self("echo-exit", {"0"});
  ran = platform::Run(core::Context::Background(), c);
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->Err());
  EXPECT_EQ(ran->Out, "");  // not captured
}

TEST(Process, CommandLineQuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(CommandLine("C:\\Program Files\\Quilo ID\\quilo.exe", {"service"}),
            "\"C:\\Program Files\\Quilo ID\\quilo.exe\" service");
  EXPECT_EQ(CommandLine("C:\\Q\\quilo.exe", {"-config", "D:\\my dir\\", "", "say \"hi\"", "a\\b"}),
            "C:\\Q\\quilo.exe -config \"D:\\my dir\\\\\" \"\" \"say \\\"hi\\\"\" a\\b");
}

TEST(Process, EndOfContextKillsTheProgram) {
  auto start = std::chrono::steady_clock::now();
  Command c = self("sleep", {});
  // With capture on, Run sits in its read loop when the deadline comes; the kill closes the
  // child's end of the pipe, and that ends the read.
  c.CaptureStdout = true;
  auto ran = platform::Run(core::Context::Background().WithTimeout(300ms), c);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(core::Is(ran.error(), core::ErrDeadlineExceeded)) << ran.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Process, MissingProgram) {
  auto ran = platform::Run(core::Context::Background(), named("quilo-no-such-program"));
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().Message().find("\"quilo-no-such-program\": executable file not found"),
            std::string::npos)
      << ran.error().Message();
  auto started = StartDetached(named("quilo-no-such-program"));
  EXPECT_FALSE(started);
  testing::TempDir dir;
  // A path with a separator skips the search, so this failure comes from the start itself.
  auto bad = platform::Run(core::Context::Background(), named(dir.Join("absent")));
  EXPECT_FALSE(bad);
}

TEST(Process, BareNamesAreFoundOnlyInAbsoluteSearchPathFolders) {
  // A program of that name in the working folder is never the one found: not through an empty
  // or relative entry of PATH, and not by a look there before PATH.
  testing::TempDir dir;
  namespace fs = std::filesystem;
  // Keeps .exe on Windows, where the search appends it to the bare name.
  const std::string name = "quilo-probe" + fs::path(*SelfPath()).extension().string();
  fs::copy_file(*SelfPath(), dir.path() / name);
  const std::string sep = fs::path::preferred_separator == '\\' ? ";" : ":";
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto relative = [&] {
    // On Linux PATH is ":.:bin", which splits into an empty entry, "." and "bin".
    testing::ScopedEnv path("PATH", sep + "." + sep + "bin");
    return LookPath("quilo-probe");
  }();
  auto absolute = [&] {
    testing::ScopedEnv path("PATH", dir.path().string());
    return LookPath("quilo-probe");
  }();
  // Restored before the checks, since a failed ASSERT returns at once and the working folder
  // belongs to the whole process.
  fs::current_path(before);
  EXPECT_FALSE(relative) << *relative;
  ASSERT_TRUE(absolute) << absolute.error().Message();
  EXPECT_TRUE(fs::equivalent(*absolute, dir.path() / name)) << *absolute;
}

TEST(Process, DetachedStartRunsInItsFolder) {
  testing::TempDir dir;
  std::string marker = dir.Join("marker");
  Command c = self("touch", {marker});
  c.Dir = dir.path().string();
  ASSERT_TRUE(StartDetached(c));
  // StartDetached does not wait, so the file is polled for, with at most 300 sleeps of 50ms, or
  // 15s.
  for (int i = 0; i < 300 && testing::ReadFile(marker).empty(); ++i)
    std::this_thread::sleep_for(50ms);
  // canonical() resolves links in the temporary path, as the child's current_path() does.
  EXPECT_EQ(std::filesystem::path(testing::ReadFile(marker)),
            std::filesystem::canonical(dir.path()));
}

}  // namespace
}  // namespace quilo::platform
