/*
 * Runs the registry functions against the fixture's sysroot and checks their results twice,
 * through the same functions and by reading registry/HKLM.json directly, so both the behaviour and
 * the file format are pinned. Tests create the keys they need first, because setting a value never
 * creates its key. Some write the file by hand to see how damaged or hand-edited content is taken.
 * Others fork or drop privileges to check that edits from several processes are kept and that a
 * user other than root can read but not write.
 */
#include "winsim/registry.h"

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace winsim {
namespace {

using testing::ReadText;
using testing::RunInChild;
using testing::WriteText;

class Registry : public testing::SysrootTest {};

// Three components deep on purpose: creating it has to make two parents, which the tests then look
// for, delete from or try to delete.
const std::string kKey = "SOFTWARE\\Quilo ID\\CredentialProvider";

TEST_F(Registry, ValuesOfEveryTypeRoundTripThroughTheFile) {
  ASSERT_TRUE(CreateKey(kKey));
  // Each entry sits on an edge: the empty name is a value name like the others, the percent text
  // must come back unexpanded, 4294967295 is the largest 32-bit number, and the list has an empty
  // string in the middle that must not end it early.
  const std::vector<std::pair<std::string, Value>> values = {
      {"", Value::Sz("Quilo ID")},
      {"Path", Value::ExpandSz("%SystemRoot%\\System32\\x.exe")},
      {"SafeModeBypass", Value::Dword(4294967295u)},
      {"List", Value::MultiSz({"a", "", "b c"})},
  };
  for (const auto& [name, v] : values) ASSERT_TRUE(SetValue(kKey, name, v)) << name;
  for (const auto& [name, v] : values) {
    auto got = GetValue(kKey, name);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, v) << name;
  }

  // The file is the documented shape; creating the key made its parents.
  auto doc = nlohmann::json::parse(ReadText(Path("registry/HKLM.json")));
  // Keys lie side by side under their full paths instead of nested, so a parent made on the way is
  // an empty object of its own.
  EXPECT_EQ(doc["keys"]["SOFTWARE"], nlohmann::json::object());
  EXPECT_EQ(doc["keys"]["SOFTWARE\\Quilo ID"], nlohmann::json::object());
  // Braced pairs that start with a string build a JSON object; the three plain strings compared
  // further down build an array.
  EXPECT_EQ(doc["keys"][kKey][""], (nlohmann::json{{"type", "REG_SZ"}, {"data", "Quilo ID"}}));
  EXPECT_EQ(doc["keys"][kKey]["SafeModeBypass"],
            (nlohmann::json{{"type", "REG_DWORD"}, {"data", 4294967295u}}));
  EXPECT_EQ(doc["keys"][kKey]["List"]["data"], (nlohmann::json{"a", "", "b c"}));

  // Names compare without case and keep the case they were created with.
  ASSERT_TRUE(
      SetValue("software\\QUILO id\\credentialprovider", "safemodebypass", Value::Dword(0)));
  // A third spelling reads the 0 written under the second one, so both reached the value created
  // as SafeModeBypass.
  EXPECT_EQ(GetValue(kKey, "SAFEMODEBYPASS")->dword, 0u);
  EXPECT_EQ(*KeyPath("SOFTWARE\\QUILO ID"), "SOFTWARE\\Quilo ID");
  auto names = Values(kKey);
  ASSERT_TRUE(names);
  std::vector<std::string> got;
  for (const auto& [n, _] : *names) got.push_back(n);
  // The names come in sorted order, not in the order written: List was set last but precedes Path.
  // Four names, not five, show that the lower-case write replaced a value instead of adding one.
  EXPECT_EQ(got, (std::vector<std::string>{"", "List", "Path", "SafeModeBypass"}));
  EXPECT_EQ(*SubKeys("SOFTWARE"), (std::vector<std::string>{"Quilo ID"}));

  ASSERT_TRUE(DeleteValue(kKey, "list"));
  EXPECT_EQ(GetValue(kKey, "List").error().code, kErrorFileNotFound);
  ASSERT_TRUE(DeleteKey(kKey));
  EXPECT_EQ(OpenKey(kKey).error().code, kErrorFileNotFound);
  // Deleting a key leaves its parent in place, even when the parent has nothing else in it.
  EXPECT_TRUE(OpenKey("SOFTWARE\\Quilo ID"));
}

TEST_F(Registry, ErrorsAreTheWindowsOnes) {
  ASSERT_TRUE(CreateKey(kKey));
  struct Case {
    const char* what;
    Result<void> result;
    uint32_t code;
  };
  // Drops the value and carries the error over, so that reads fit the same table column as calls
  // that return nothing.
  auto asVoid = [](const Result<Value>& r) -> Result<void> {
    if (!r) return Fail(r.error());
    return {};
  };
  // The calls run while the table is built, all against the one key created above. Each has to
  // fail without changing anything, since the checks after the loop still expect that key to be
  // there.
  const Case cases[] = {
      {"open absent key", OpenKey("SOFTWARE\\Nobody"), kErrorFileNotFound},
      {"read absent value", asVoid(GetValue(kKey, "Nothing")), kErrorFileNotFound},
      {"read in absent key", asVoid(GetValue("SOFTWARE\\Nobody", "")), kErrorFileNotFound},
      {"set in absent key", SetValue("SOFTWARE\\Nobody", "x", Value::Sz("y")), kErrorFileNotFound},
      {"delete absent value", DeleteValue(kKey, "Nothing"), kErrorFileNotFound},
      {"delete absent key", DeleteKey("SOFTWARE\\Nobody"), kErrorFileNotFound},
      {"delete key with subkeys", DeleteKey("SOFTWARE\\Quilo ID"), kErrorAccessDenied},
      {"empty component", CreateKey("SOFTWARE\\\\X"), kErrorBadPathname},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().code, c.code) << c.what << ": " << c.result.error().message;
  }
  // The whole text is compared once: the Windows call, the key, the system's wording, then the
  // detail in parentheses.
  EXPECT_EQ(DeleteKey("SOFTWARE\\Quilo ID").error().message,
            "RegDeleteKey SOFTWARE\\Quilo ID: Access is denied. (the key has subkeys)");
  // The refused deletion left the key; a tree deletion takes it with its subkeys.
  ASSERT_TRUE(OpenKey(kKey));
  ASSERT_TRUE(DeleteTree("SOFTWARE\\Quilo ID"));
  EXPECT_FALSE(OpenKey(kKey));
  EXPECT_TRUE(OpenKey("SOFTWARE"));
}

TEST_F(Registry, AFailingEditChangesNothing) {
  ASSERT_TRUE(CreateKey("SOFTWARE\\A"));
  // The first two edits would succeed alone; only the third names an absent key. If edits were
  // saved one by one, SOFTWARE\B would survive the failure, which the last check rules out.
  auto r = ApplyEdits({{RegistryEdit::Op::kCreateKey, "SOFTWARE\\B", {}, {}},
                       {RegistryEdit::Op::kSetValue, "SOFTWARE\\B", "x", Value::Dword(1)},
                       {RegistryEdit::Op::kDeleteKey, "SOFTWARE\\Nobody", {}, {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kErrorFileNotFound);
  EXPECT_FALSE(OpenKey("SOFTWARE\\B"));
}

TEST_F(Registry, AnUndecodableFileIsAnErrorAndIsNeverReplaced) {
  ASSERT_TRUE(CreateKey("SOFTWARE"));
  const std::string file = Path("registry/HKLM.json");
  // The number 4294967296 is one more than a REG_DWORD holds, and A and a are one key because
  // names compare without case. In the last entry eight backslashes in the source are four in the
  // file and two once JSON is decoded, which leaves an empty component between A and B.
  const char* bad[] = {
      "{\"keys\": {\"SOFTWARE\": {}",                                              // cut short
      "[]",                                                                        // not the shape
      "{\"keys\": {\"A\": {\"v\": {\"type\": \"REG_BINARY\", \"data\": \"\"}}}}",  // unknown type
      "{\"keys\": {\"A\": {\"v\": {\"type\": \"REG_DWORD\", \"data\": 4294967296}}}}",
      "{\"keys\": {\"A\": {\"v\": {\"type\": \"REG_SZ\", \"data\": 5}}}}",
      "{\"keys\": {\"A\": {}, \"a\": {}}}",  // one key twice
      "{\"keys\": {\"A\\\\\\\\B\": {}}}",    // empty component
  };
  for (const char* text : bad) {
    WriteText(file, text);
    auto read = OpenKey("SOFTWARE");
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().code, kErrorBadDatabase) << text;
    // The message has to name the file, so that whoever reads it knows what to repair.
    EXPECT_NE(read.error().message.find(file), std::string::npos) << read.error().message;
    auto write = CreateKey("SOFTWARE\\New");
    ASSERT_FALSE(write) << text;
    EXPECT_EQ(write.error().code, kErrorBadDatabase);
    // The refused write must leave the text exactly as it was; starting over from an empty
    // registry would destroy whatever could still be recovered.
    EXPECT_EQ(ReadText(file), text);
  }
  // Keys listed without their parents (an edited file) still have them.
  WriteText(file, "{\"keys\": {\"A\\\\B\": {}}}");
  // Only A\B is listed, yet A opens and the root reports it as its one subkey.
  EXPECT_TRUE(OpenKey("A"));
  EXPECT_EQ(*SubKeys(""), (std::vector<std::string>{"A"}));
}

TEST_F(Registry, ConcurrentWritersInSeveralProcessesLoseNothing) {
  ASSERT_TRUE(CreateKey("SOFTWARE\\Counters"));
  constexpr int kProcesses = 6, kWrites = 25;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    // The children leave through _exit, so they run neither the test framework's exit handlers nor
    // the fixture's cleanup, which belong to the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kWrites; ++i) {
        // Names run from p0-0 to p5-24 and none repeats, so a write lost between two processes
        // shows up as a missing value.
        std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        if (!SetValue("SOFTWARE\\Counters", name, Value::Dword(static_cast<uint32_t>(i))))
          ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  // Every child is collected before counting; only then must all 6 * 25 = 150 values be there.
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto values = Values("SOFTWARE\\Counters");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), static_cast<size_t>(kProcesses * kWrites));
}

TEST_F(Registry, AProcessThatIsNotRootReadsButMayNotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_TRUE(CreateKey(kKey));
  ASSERT_TRUE(SetValue(kKey, "Filter", Value::Dword(1)));
  int code = RunInChild([&] {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The different return codes tell which step failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    auto v = GetValue(kKey, "Filter");
    if (!v || v->dword != 1) return 11;
    auto w = SetValue(kKey, "Filter", Value::Dword(0));
    if (w) return 12;
    return w.error().code == kErrorAccessDenied ? 0 : 13;
  });
  EXPECT_EQ(code, 0);
  // The parent still reads 1, so the refused write of 0 did not reach the file.
  EXPECT_EQ(GetValue(kKey, "Filter")->dword, 1u);
}

}  // namespace
}  // namespace winsim
