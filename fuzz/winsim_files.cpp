// The stand-in's files of the system root, which the logon module reads inside the logon
// screen's process: the registry, sessions, machine facts, accounts, the event log and a
// service's state file (the first byte picks the file). Whatever a file holds, reading it
// gives a value or a clear error; a registry that reads takes a change and keeps every key
// and value it had.
#include <cstdlib>
#include <filesystem>
#include <map>

#include "fuzz.h"
#include "winsim/accounts.h"
#include "winsim/eventlog.h"
#include "winsim/machine.h"
#include "winsim/registry.h"
#include "winsim/services.h"
#include "winsim/sessions.h"
#include "winsim/sysroot.h"

namespace {

using namespace quilo;

// Every key below path with its values, by path.
using Tree = std::map<std::string, std::vector<std::pair<std::string, winsim::Value>>>;

bool collect(const std::string& path, Tree& out) {
  auto values = winsim::Values(path);
  auto subs = winsim::SubKeys(path);
  if (!values || !subs) return false;
  if (!path.empty()) out[*winsim::KeyPath(path)] = *values;
  for (const std::string& s : *subs)
    if (!collect(path.empty() ? s : path + "\\" + s, out)) return false;
  return true;
}

void registry(std::string_view text) {
  fuzz::WriteFile(winsim::SystemPath("registry/HKLM.json"), text);
  Tree before;
  if (!collect("", before)) {
    // An unreadable registry refuses changes and stays as it was.
    fuzz::Require(!winsim::CreateKey("FuzzNew"), "a bad registry refuses a change");
    return;
  }
  auto created = winsim::CreateKey("FuzzNew\\Key");
  fuzz::Require(created.has_value() || created.error().code != winsim::kErrorBadDatabase,
                "a registry that reads takes a change", created ? "" : created.error().message);
  Tree after;
  fuzz::Require(collect("", after), "the changed registry reads");
  for (const auto& [path, values] : before) {
    auto it = after.find(path);
    fuzz::Require(it != after.end(), "a key survives a change", path);
    fuzz::Require(it->second == values, "a key's values survive a change", path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    const std::string& root = fuzz::ScratchDir();
    ::setenv("QUILO_SYSROOT", root.c_str(), 1);
    for (const char* d : {"registry", "services", "eventlog"})
      std::filesystem::create_directories(root + "/" + d);
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  std::string_view text = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      registry(text);
      break;
    case 1:
      fuzz::WriteFile(winsim::SystemPath("sessions.json"), text);
      if (auto s = winsim::QuerySession(1)) (void)winsim::ClientAddressBytes(*s);
      (void)winsim::ListSessions();
      break;
    case 2:
      fuzz::WriteFile(winsim::SystemPath("machine.json"), text);
      (void)winsim::ReadMachineFacts();
      break;
    case 3:
      // Reading only: hashing runs the cost a file's hash asks for.
      fuzz::WriteFile(winsim::SystemPath("accounts"), text);
      (void)winsim::RemoveAccount("FuzzNobody");
      break;
    case 4:
      fuzz::WriteFile(winsim::SystemPath("eventlog/Application.jsonl"), text);
      (void)winsim::ReadEvents(10);
      break;
    case 5: {
      std::filesystem::remove(winsim::SystemPath("registry/HKLM.json"));
      winsim::ServiceConfig c;
      c.image_path = "/bin/true";
      (void)winsim::CreateService("Fuzz", c);
      fuzz::WriteFile(winsim::SystemPath("services/Fuzz.json"), text);
      (void)winsim::QueryServiceStatus("Fuzz");
      break;
    }
  }
  return 0;
}
