/*
 * Keeps a registry tree in one JSON file and answers the key and value calls from it. A reading
 * call loads and decodes the whole file without taking the lock. A changing call goes through
 * editHive, which locks, reads, applies the change to the hive in memory and then replaces the
 * file, so a step that fails leaves the file as it was. Keys sit in an ordered map under their
 * folded paths, which makes lookups ignore case and puts everything below a key into one
 * contiguous range. Names and paths keep the spelling they were first created with.
 */
#include "winsim/registry.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "store.h"
#include "winsim/sysroot.h"

namespace winsim {
namespace {

using internal::EqualFold;
using internal::Fold;
using json = nlohmann::json;

// Value names are unique without regard to case: decodeHive refuses a second spelling and setValue
// overwrites the first match.
struct KeyRec {
  std::string path;  // as created
  std::vector<std::pair<std::string, Value>> values;
};

// The registry as read from its file, keys by folded path.
struct Hive {
  // Two rules hold here: a key's parents are in the map too, and the root has no record, so code
  // that accepts the path "" must handle it before a lookup.
  std::map<std::string, KeyRec> keys;
};

std::string registryDir() { return SystemPath("registry"); }
std::string registryFile() { return SystemPath("registry/HKLM.json"); }
std::string registryLock() { return SystemPath("registry/HKLM.lock"); }

// The path's components are checked: none may be empty.
Result<void> checkPath(std::string_view path, std::string_view op) {
  // The empty path is the root and passes; callers that cannot work on the root test for it
  // themselves.
  if (path.empty()) return {};
  size_t start = 0;
  for (;;) {
    size_t bs = path.find('\\', start);
    size_t end = bs == std::string_view::npos ? path.size() : bs;
    // A\\B fails at its second backslash, where start and end are both 2. A leading or a trailing
    // backslash leaves an empty component in the same way.
    if (end == start)
      return Fail(MakeError(kErrorBadPathname, std::string(op) + " " + std::string(path)));
    if (bs == std::string_view::npos) return {};
    start = bs + 1;
  }
}

// A\B\C gives A\B and A gives "", the value that ends the walk upwards in decodeHive.
std::string parentOf(std::string_view path) {
  size_t bs = path.rfind('\\');
  return bs == std::string_view::npos ? std::string() : std::string(path.substr(0, bs));
}

Error corrupt(std::string_view detail) {
  return MakeError(kErrorBadDatabase, "registry " + registryFile(), detail);
}

Result<Value> decodeValue(const std::string& key, const std::string& name, const json& j) {
  auto where = [&] { return "key \"" + key + "\" value \"" + name + "\": "; };
  // The contains tests come before the lookups, as reading a missing member of a const json object
  // is undefined.
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string() || !j.contains("data"))
    return Fail(corrupt(where() + "wants {\"type\": T, \"data\": D}"));
  ValueType type;
  if (!ParseTypeName(j["type"].get<std::string>(), type))
    return Fail(corrupt(where() + "unknown type " + j["type"].dump()));
  const json& d = j["data"];
  switch (type) {
    case ValueType::kSz:
    case ValueType::kExpandSz:
      if (!d.is_string()) return Fail(corrupt(where() + "data is not a string"));
      return Value{type, d.get<std::string>(), 0, {}};
    case ValueType::kDword:
      // 4294967295 passes; 4294967296, -1 and 1.0 do not. An integer beyond the signed 64-bit
      // range turns negative in the conversion and is refused as well.
      if (!d.is_number_integer() || d.get<int64_t>() < 0 || d.get<int64_t>() > 0xFFFFFFFFLL)
        return Fail(corrupt(where() + "data is not a number 0..4294967295"));
      return Value::Dword(static_cast<uint32_t>(d.get<int64_t>()));
    case ValueType::kMultiSz: {
      if (!d.is_array()) return Fail(corrupt(where() + "data is not an array of strings"));
      std::vector<std::string> list;
      for (const json& s : d) {
        if (!s.is_string()) return Fail(corrupt(where() + "data is not an array of strings"));
        list.push_back(s.get<std::string>());
      }
      return Value::MultiSz(std::move(list));
    }
  }
  return Fail(corrupt(where() + "unknown type"));
}

// The counterpart of decodeValue: it writes just the field that belongs to the type, so a new type
// needs a case in both.
json encodeValue(const Value& v) {
  json d;
  switch (v.type) {
    case ValueType::kSz:
    case ValueType::kExpandSz:
      d = v.text;
      break;
    case ValueType::kDword:
      d = v.dword;
      break;
    case ValueType::kMultiSz:
      d = v.strings;
      break;
  }
  return json{{"type", std::string(TypeName(v.type))}, {"data", d}};
}

// One bad entry fails the whole hive. Skipping it instead would drop it from the file at the next
// edit, since editHive writes back what was decoded here.
Result<Hive> decodeHive(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Fail(corrupt(e.what()));
  }
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_object())
    return Fail(corrupt("wants {\"keys\": {...}}"));
  Hive h;
  for (const auto& [path, values] : doc["keys"].items()) {
    // checkPath lets the root through, so the empty path is refused separately.
    if (path.empty() || !checkPath(path, "key"))
      return Fail(corrupt("bad key path \"" + path + "\""));
    if (!values.is_object()) return Fail(corrupt("key \"" + path + "\" is not an object"));
    KeyRec rec{path, {}};
    for (const auto& [name, v] : values.items()) {
      auto val = decodeValue(path, name, v);
      if (!val) return Fail(val.error());
      // "Path" and "PATH" are two members to JSON but one value to the lookups, so the second is
      // an error.
      for (const auto& [other, _] : rec.values)
        if (EqualFold(other, name))
          return Fail(corrupt("key \"" + path + "\" lists value \"" + name + "\" twice"));
      rec.values.emplace_back(name, std::move(*val));
    }
    if (!h.keys.emplace(Fold(path), std::move(rec)).second)
      return Fail(corrupt("key \"" + path + "\" listed twice"));
  }
  // Keys listed without their parents: the parents exist, as creating the key made them.
  std::vector<std::string> paths;
  // The paths are copied out first because the next loop adds to the map it would otherwise be
  // walking.
  for (const auto& [_, rec] : h.keys) paths.push_back(rec.path);
  // A file that lists just A\B\C gains A\B and A, both without values. try_emplace leaves a parent
  // that is listed itself, with its values, alone.
  for (const std::string& p : paths)
    for (std::string up = parentOf(p); !up.empty(); up = parentOf(up))
      h.keys.try_emplace(Fold(up), KeyRec{up, {}});
  return h;
}

// Keys go out under their created spelling, added parents included. The json object sorts its
// members, so equal hives give equal text.
std::string encodeHive(const Hive& h) {
  json keys = json::object();
  for (const auto& [_, rec] : h.keys) {
    json values = json::object();
    for (const auto& [name, v] : rec.values) values[name] = encodeValue(v);
    keys[rec.path] = std::move(values);
  }
  return json{{"keys", std::move(keys)}}.dump(2) + "\n";
}

Result<Hive> readHive() {
  auto text = internal::ReadOptional(registryFile());
  if (!text) return Fail(text.error());
  // No file yet means an empty registry, not an error; the first edit creates it.
  if (!*text) return Hive{};
  return decodeHive(**text);
}

// The read-change-replace cycle under the registry lock. change returns an error to leave the
// file as it was.
template <class F>
Result<void> editHive(F&& change) {
  // The lock file lives in this directory, so the directory has to exist before the lock can be
  // taken.
  if (auto r = internal::MakeDirs(registryDir(), 0755); !r) return r;
  auto lock = internal::FileLock::Acquire(registryLock());
  if (!lock) return Fail(lock.error());
  // Read after the lock is held: a hive read earlier could miss another process's edit and wipe it
  // out when written back.
  auto h = readHive();
  if (!h) return Fail(h.error());
  if (auto r = change(*h); !r) return r;
  return internal::ReplaceFile(registryFile(), encodeHive(*h), 0644);
}

// The pointer leads into the hive and holds until that key is erased. The root gives null.
KeyRec* findKey(Hive& h, std::string_view path) {
  auto it = h.keys.find(Fold(path));
  return it == h.keys.end() ? nullptr : &it->second;
}

bool hasSubkeys(const Hive& h, std::string_view path) {
  // The closing backslash keeps siblings out: for "app" the prefix is "app\", which "appdata" does
  // not match. The first key not below the prefix tells whether there is a subkey at all.
  std::string prefix = Fold(path) + "\\";
  auto it = h.keys.lower_bound(prefix);
  return it != h.keys.end() && it->first.starts_with(prefix);
}

Error keyMissing(std::string_view op, std::string_view path) {
  return MakeError(kErrorFileNotFound, std::string(op) + " " + std::string(path));
}

// The steps of ApplyEdits and the single-step calls, applied to a hive in memory.
Result<void> createKey(Hive& h, std::string_view path) {
  if (auto r = checkPath(path, "RegCreateKeyEx"); !r) return r;
  if (path.empty()) return {};
  // Missing parents first, each in the case this path spells it.
  for (size_t i = path.find('\\'); i != std::string_view::npos; i = path.find('\\', i + 1))
    h.keys.try_emplace(Fold(path.substr(0, i)), KeyRec{std::string(path.substr(0, i)), {}});
  // A key that exists keeps its spelling and its values, so creating it again succeeds and changes
  // nothing.
  h.keys.try_emplace(Fold(path), KeyRec{std::string(path), {}});
  return {};
}

Result<void> deleteKey(Hive& h, std::string_view path, bool tree) {
  const char* op = tree ? "RegDeleteTree" : "RegDeleteKey";
  if (auto r = checkPath(path, op); !r) return r;
  if (path.empty()) return Fail(MakeError(kErrorAccessDenied, std::string(op) + " HKLM"));
  if (!findKey(h, path)) return Fail(keyMissing(op, path));
  if (hasSubkeys(h, path)) {
    if (!tree)
      return Fail(MakeError(kErrorAccessDenied, std::string(op) + " " + std::string(path),
                            "the key has subkeys"));
    std::string prefix = Fold(path) + "\\";
    // erase returns the next entry, so the loop has no increment of its own. The key itself lies
    // outside this range and is erased after it.
    for (auto it = h.keys.lower_bound(prefix); it != h.keys.end() && it->first.starts_with(prefix);)
      it = h.keys.erase(it);
  }
  h.keys.erase(Fold(path));
  return {};
}

// The key must exist already. A stored value takes the new type and data but keeps the spelling of
// its name.
Result<void> setValue(Hive& h, std::string_view path, std::string_view name, const Value& v) {
  if (auto r = checkPath(path, "RegSetValueEx"); !r) return r;
  KeyRec* k = findKey(h, path);
  if (!k) return Fail(keyMissing("RegSetValueEx", path));
  for (auto& [stored, val] : k->values)
    if (EqualFold(stored, name)) {
      val = v;
      return {};
    }
  k->values.emplace_back(std::string(name), v);
  return {};
}

Result<void> deleteValue(Hive& h, std::string_view path, std::string_view name) {
  if (auto r = checkPath(path, "RegDeleteValue"); !r) return r;
  KeyRec* k = findKey(h, path);
  if (!k) return Fail(keyMissing("RegDeleteValue", path));
  auto it = std::find_if(k->values.begin(), k->values.end(),
                         [&](const auto& p) { return EqualFold(p.first, name); });
  // A missing value gives the same code as a missing key; just the message tells them apart.
  if (it == k->values.end())
    return Fail(MakeError(kErrorFileNotFound, "RegDeleteValue " + std::string(path) + " \"" +
                                                  std::string(name) + "\""));
  k->values.erase(it);
  return {};
}

Result<void> applyEdit(Hive& h, const RegistryEdit& e) {
  switch (e.op) {
    case RegistryEdit::Op::kCreateKey:
      return createKey(h, e.path);
    case RegistryEdit::Op::kCreateNewKey:
      // The test and the creation run on one hive under one lock, so no other process can create
      // the key in between. Missing parents are still created.
      if (findKey(h, e.path))
        return Fail(MakeError(kErrorAlreadyExists, "RegCreateKeyEx " + e.path));
      return createKey(h, e.path);
    case RegistryEdit::Op::kDeleteKey:
      return deleteKey(h, e.path, false);
    case RegistryEdit::Op::kDeleteTree:
      return deleteKey(h, e.path, true);
    case RegistryEdit::Op::kSetValue:
      return setValue(h, e.path, e.name, e.value);
    case RegistryEdit::Op::kDeleteValue:
      return deleteValue(h, e.path, e.name);
  }
  return Fail(kErrorInvalidParameter, "registry edit");
}

// Reads the hive and finds one existing key (the root "" always exists).
Result<KeyRec> readKey(std::string_view path, std::string_view op) {
  if (auto r = checkPath(path, op); !r) return Fail(r.error());
  auto h = readHive();
  if (!h) return Fail(h.error());
  // The root is answered after the file is read, so an unreadable registry fails for the root too.
  if (path.empty()) return KeyRec{};
  KeyRec* k = findKey(*h, path);
  if (!k) return Fail(keyMissing(op, path));
  return *k;
}

bool lessFold(std::string_view a, std::string_view b) { return Fold(a) < Fold(b); }

}  // namespace

// These strings are also what the file stores, so changing one makes existing files undecodable.
std::string_view TypeName(ValueType type) {
  switch (type) {
    case ValueType::kSz:
      return "REG_SZ";
    case ValueType::kExpandSz:
      return "REG_EXPAND_SZ";
    case ValueType::kDword:
      return "REG_DWORD";
    case ValueType::kMultiSz:
      return "REG_MULTI_SZ";
  }
  return "REG_NONE";
}

// The match is exact in case, and type is left untouched when nothing matches.
bool ParseTypeName(std::string_view name, ValueType& type) {
  for (ValueType t : {ValueType::kSz, ValueType::kExpandSz, ValueType::kDword, ValueType::kMultiSz})
    if (name == TypeName(t)) {
      type = t;
      return true;
    }
  return false;
}

Value Value::Sz(std::string s) { return Value{ValueType::kSz, std::move(s), 0, {}}; }
Value Value::ExpandSz(std::string s) { return Value{ValueType::kExpandSz, std::move(s), 0, {}}; }
Value Value::Dword(uint32_t d) { return Value{ValueType::kDword, {}, d, {}}; }
Value Value::MultiSz(std::vector<std::string> list) {
  return Value{ValueType::kMultiSz, {}, 0, std::move(list)};
}

// Nothing stays open: this reports whether the key exists at the moment of the call.
Result<void> OpenKey(std::string_view path) {
  auto k = readKey(path, "RegOpenKeyEx");
  if (!k) return Fail(k.error());
  return {};
}

Result<void> CreateKey(std::string_view path) {
  // Checked here as well as in createKey, so that a bad path fails before the directory is made or
  // the lock taken.
  if (auto r = checkPath(path, "RegCreateKeyEx"); !r) return r;
  return editHive([&](Hive& h) { return createKey(h, path); });
}

Result<void> DeleteKey(std::string_view path) {
  return editHive([&](Hive& h) { return deleteKey(h, path, false); });
}

Result<void> DeleteTree(std::string_view path) {
  return editHive([&](Hive& h) { return deleteKey(h, path, true); });
}

// The value comes back as stored; text of the expandable type is not expanded here.
Result<Value> GetValue(std::string_view path, std::string_view name) {
  auto k = readKey(path, "RegQueryValueEx");
  if (!k) return Fail(k.error());
  for (const auto& [stored, v] : k->values)
    if (EqualFold(stored, name)) return v;
  return Fail(MakeError(kErrorFileNotFound,
                        "RegQueryValueEx " + std::string(path) + " \"" + std::string(name) + "\""));
}

Result<void> SetValue(std::string_view path, std::string_view name, const Value& value) {
  return editHive([&](Hive& h) { return setValue(h, path, name, value); });
}

Result<void> DeleteValue(std::string_view path, std::string_view name) {
  return editHive([&](Hive& h) { return deleteValue(h, path, name); });
}

Result<std::string> KeyPath(std::string_view path) {
  auto k = readKey(path, "RegOpenKeyEx");
  if (!k) return Fail(k.error());
  return k->path;
}

Result<std::vector<std::string>> SubKeys(std::string_view path) {
  if (auto r = checkPath(path, "RegEnumKeyEx"); !r) return Fail(r.error());
  auto h = readHive();
  if (!h) return Fail(h.error());
  // For the root the prefix stays empty, so the walk below starts at the first key and takes in
  // the whole map.
  std::string prefix;
  if (!path.empty()) {
    if (!findKey(*h, path)) return Fail(keyMissing("RegEnumKeyEx", path));
    prefix = Fold(path) + "\\";
  }
  std::vector<std::string> names;
  for (auto it = h->keys.lower_bound(prefix); it != h->keys.end() && it->first.starts_with(prefix);
       ++it) {
    // The length comes from the folded path but cuts the created spelling, so this relies on Fold
    // keeping the length of a path.
    std::string_view rest = std::string_view(it->second.path).substr(prefix.size());
    // Below A, the key A\B\C leaves B\C and is passed over; B is listed through its own record,
    // which the parents rule guarantees.
    if (rest.find('\\') == std::string_view::npos) names.emplace_back(rest);
  }
  std::sort(names.begin(), names.end(), lessFold);
  return names;
}

Result<std::vector<std::pair<std::string, Value>>> Values(std::string_view path) {
  auto k = readKey(path, "RegEnumValue");
  if (!k) return Fail(k.error());
  auto values = k->values;
  // A decoded hive holds names in byte order, where "Zeta" precedes "alpha"; sorting by folded
  // name puts "alpha" first.
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return lessFold(a.first, b.first); });
  return values;
}

// All edits or none, with one write of the file. Each step sees the ones before it, so a key can
// be created and filled in the same list.
Result<void> ApplyEdits(const std::vector<RegistryEdit>& edits) {
  return editHive([&](Hive& h) -> Result<void> {
    for (const RegistryEdit& e : edits)
      if (auto r = applyEdit(h, e); !r) return r;
    return {};
  });
}

}  // namespace winsim
