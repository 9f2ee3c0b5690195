/*
 * Exercises event sources, which are kept as registry keys, and the log itself, a file with one
 * JSON object a line. ReportEvent appends entries and ReadEvents decodes them, with an optional
 * limit and source filter. Entries may come from sources that were never registered, so the log
 * tests skip AddEventSource.
 */
#include "winsim/eventlog.h"

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "winsim/registry.h"

namespace winsim {
namespace {

using testing::ReadText;
using testing::WriteText;

class EventLog : public testing::SysrootTest {};

TEST_F(EventLog, SourcesAreRegisteredInTheRegistry) {
  EXPECT_EQ(OpenEventSource("QuiloID").error().code, kErrorFileNotFound);
  ASSERT_TRUE(AddEventSource("QuiloID", "%SystemRoot%\\System32\\EventCreate.exe", 7));
  const std::string key = std::string(kEventSourcesKey) + "\\QuiloID";
  // The path must be stored with %SystemRoot% unexpanded, as an expandable string.
  EXPECT_EQ(*GetValue(key, "EventMessageFile"),
            Value::ExpandSz("%SystemRoot%\\System32\\EventCreate.exe"));
  EXPECT_EQ(*GetValue(key, "TypesSupported"), Value::Dword(7));
  EXPECT_TRUE(OpenEventSource("quiloid"));
  ASSERT_TRUE(RemoveEventSource("QuiloID"));
  EXPECT_EQ(OpenEventSource("QuiloID").error().code, kErrorFileNotFound);
  EXPECT_EQ(RemoveEventSource("QuiloID").error().code, kErrorFileNotFound);
}

TEST_F(EventLog, EntriesAreOneJsonObjectALine) {
  ASSERT_TRUE(ReportEvent("QuiloID", EventType::kInformation, 1, "служба запущена"));
  // The newline in the text has to be escaped in the file, or this entry would take two lines.
  ASSERT_TRUE(ReportEvent("Other", EventType::kWarning, 7, "two\nlines"));
  ASSERT_TRUE(ReportEvent("QuiloID", EventType::kError, 1, "служба: сбой"));
  std::string text = ReadText(Path("eventlog/Application.jsonl"));
  auto first = nlohmann::json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(first["source"], "QuiloID");
  EXPECT_EQ(first["type"], "information");
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["text"], "служба запущена");
  EXPECT_GT(first["time"].get<int64_t>(), 1700000000);

  auto all = ReadEvents();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].text, "two\nlines");
  // The filter ignores case, and a limit of 1 keeps the newest matching entry, not the first.
  auto mine = ReadEvents(1, "quiloid");
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].type, EventType::kError);
  EXPECT_EQ((*mine)[0].text, "служба: сбой");

  // A line that does not decode, also a number outside its type, is an error naming the line.
  for (std::string line :
       {"{\"time\": 1}",
        R"({"time": 1, "source": "S", "type": "error", "id": 4294967296, "text": ""})",
        R"({"time": 1, "source": "S", "type": "error", "id": -1, "text": ""})",
        R"({"time": 9223372036854775808, "source": "S", "type": "error", "id": 1, "text": ""})",
        R"({"time": 1, "source": "S", "type": "notice", "id": 1, "text": ""})"}) {
    WriteText(Path("eventlog/Application.jsonl"), text + line + "\n");
    auto bad = ReadEvents();
    ASSERT_FALSE(bad) << line;
    EXPECT_EQ(bad.error().code, kErrorBadDatabase);
    EXPECT_NE(bad.error().message.find("line 4"), std::string::npos) << bad.error().message;
  }
}

TEST_F(EventLog, ConcurrentWritersInSeveralProcessesLoseNothing) {
  constexpr int kProcesses = 5, kEntries = 20;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child reports through its exit status and leaves by _exit, so it never goes on to run
      // the remaining tests as a second copy of the program.
      for (int i = 0; i < kEntries; ++i)
        if (!ReportEvent("S" + std::to_string(p), EventType::kInformation, static_cast<uint32_t>(i),
                         "entry"))
          ::_exit(1);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  // Waiting starts only after all the forks, so that the writers can overlap.
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 5 processes with 20 entries each make 100. A lost entry lowers the count, and a torn line
  // makes the read fail.
  EXPECT_EQ(ReadEvents()->size(), static_cast<size_t>(kProcesses * kEntries));
  EXPECT_EQ(ReadEvents(std::nullopt, "S3")->size(), static_cast<size_t>(kEntries));
}

}  // namespace
}  // namespace winsim
