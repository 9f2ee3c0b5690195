/*
 * Stores the machine's name, domain and safe mode in a JSON file and fills in a default name from
 * the host. Readers go through ReadMachineFacts, which adds that default to what readStored finds.
 * SetMachineFacts works on the stored values alone, under a lock, and so never writes the default
 * back.
 */
#include "winsim/machine.h"

#include <unistd.h>

#include <climits>

#include "json_file.h"
#include "winsim/sysroot.h"

namespace winsim {
namespace {

using nlohmann::json;

constexpr size_t kNetbiosLength = 15;

// The host name's first label in upper case, at most 15 characters (the NetBIOS name).
std::string defaultComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the call, so the name ends in NUL even if gethostname cuts it
  // short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "LOCALHOST";
  std::string name(buf);
  // build-server-00042.lan loses its suffix, then is cut to 15 characters and becomes
  // BUILD-SERVER-00.
  if (size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name.size() > kNetbiosLength) name.resize(kNetbiosLength);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name.empty() ? "LOCALHOST" : name;
}

std::string machineFile() { return SystemPath("machine.json"); }

Result<MachineFacts> readStored() {
  const std::string file = machineFile();
  auto doc = internal::ReadJsonFile(file);
  if (!doc) return Fail(doc.error());
  MachineFacts f;
  // No file means default facts, not an error.
  if (!*doc) return f;
  const json& d = **doc;
  if (!d.is_object()) return Fail(internal::BadFile(file, "not a JSON object"));
  for (auto [name, field] :
       {std::pair{"computer_name", &f.computer_name}, std::pair{"domain", &f.domain}}) {
    // A null counts as absent for these two fields; safe_mode has no such exception and must be a
    // number.
    if (!d.contains(name) || d[name].is_null()) continue;
    if (!d[name].is_string())
      return Fail(internal::BadFile(file, std::string(name) + " must be a string"));
    *field = d[name].get<std::string>();
  }
  if (f.computer_name.size() > kNetbiosLength)
    return Fail(internal::BadFile(file, "computer_name is longer than 15 characters"));
  if (d.contains("safe_mode")) {
    const json& s = d["safe_mode"];
    if (!s.is_number_integer() || s.get<int64_t>() < 0 || s.get<int64_t>() > 2)
      return Fail(internal::BadFile(file, "safe_mode must be 0, 1 or 2"));
    f.safe_mode = static_cast<uint32_t>(s.get<int64_t>());
  }
  return f;
}

}  // namespace

Result<MachineFacts> ReadMachineFacts() {
  auto f = readStored();
  // Filled in here and not in readStored, so a later change of host name shows until a name is
  // set.
  if (f && f->computer_name.empty()) f->computer_name = defaultComputerName();
  return f;
}

// An argument without a value keeps the stored one. An empty computer name is left out of the
// file, which brings the host's name back.
Result<void> SetMachineFacts(std::optional<std::string> computer_name,
                             std::optional<std::string> domain, std::optional<uint32_t> safe_mode) {
  if (safe_mode && *safe_mode > 2)
    return Fail(MakeError(kErrorInvalidParameter, "machine facts", "safe_mode must be 0, 1 or 2"));
  if (computer_name && computer_name->size() > kNetbiosLength)
    return Fail(MakeError(kErrorInvalidParameter, "machine facts",
                          "the computer name is longer than 15 characters"));
  if (auto r = internal::MakeDirs(SystemRoot(), 0755); !r) return r;
  auto lock = internal::FileLock::Acquire(SystemPath("machine.lock"));
  if (!lock) return Fail(lock.error());
  // Read after the lock is taken, so fields not being set keep the latest stored values.
  auto f = readStored();
  if (!f) return Fail(f.error());
  if (computer_name) f->computer_name = *computer_name;
  if (domain) f->domain = *domain;
  if (safe_mode) f->safe_mode = *safe_mode;
  json doc = json::object();
  if (!f->computer_name.empty()) doc["computer_name"] = f->computer_name;
  if (!f->domain.empty()) doc["domain"] = f->domain;
  doc["safe_mode"] = f->safe_mode;
  return internal::WriteJsonFile(machineFile(), doc, 0644);
}

Result<std::string> ComputerName() {
  auto f = ReadMachineFacts();
  if (!f) return Fail(f.error());
  return f->computer_name;
}

Result<std::string> JoinedDomain() {
  auto f = ReadMachineFacts();
  if (!f) return Fail(f.error());
  return f->domain;
}

// Unreadable facts count as a normal boot, 0, since the return type has no place for an error.
uint32_t SafeModeBoot() {
  auto f = ReadMachineFacts();
  return f ? f->safe_mode : 0;
}

}  // namespace winsim
