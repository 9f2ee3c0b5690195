// winsim reg: query, add and delete keys and values of the HKEY_LOCAL_MACHINE stand-in, with
// the options and the output of reg.exe.
#include <iostream>
#include <optional>

#include "command.h"
#include "winsim/registry.h"

namespace winsim::cmd {
namespace {

// Parses a reg command, runs it against the registry library and prints the outcome. Reg checks
// the operation, then the key, then the options, and hands a path without its root and a filled
// Options to query, add or remove. These return the exit code, and a library error that ends a
// command is worded by failWith. In a path the empty string means the root key; in a value name it
// means the default value.
constexpr std::string_view kRegUsage =
    "winsim reg query KEY [/v NAME | /ve] [/s]\n"
    "       winsim reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_MULTI_SZ] "
    "[/d DATA] [/s SEPARATOR] [/f]\n"
    "       winsim reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "KEY is HKLM\\PATH (or HKEY_LOCAL_MACHINE\\PATH)";
constexpr std::string_view kNotFound =
    "The system was unable to find the specified registry key or value.";
constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";

// The path below HKLM of a KEY argument; nullopt for another root.
std::optional<std::string> keyPath(std::string_view arg) {
  for (std::string_view root : {std::string_view("HKLM"), kRoot}) {
    if (arg.size() < root.size()) continue;
    bool same = true;
    for (size_t i = 0; i < root.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(arg[i])) == root[i];
    if (!same) continue;
    std::string_view rest = arg.substr(root.size());
    if (!rest.empty() && rest.front() != '\\') continue;
    while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    return std::string(rest);
  }
  return std::nullopt;
}

std::string fullName(std::string_view path) {
  return path.empty() ? std::string(kRoot) : std::string(kRoot) + "\\" + std::string(path);
}

// Gives the data in the form that add reads back with its default separator: a DWORD of 16 prints
// as 0x10, and the strings a and b print as a\0b, where \0 is a backslash and a zero, not a NUL
// byte.
std::string dataText(const Value& v) {
  switch (v.type) {
    case ValueType::kSz:
    case ValueType::kExpandSz:
      return v.text;
    case ValueType::kDword: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%x", v.dword);
      return buf;
    }
    case ValueType::kMultiSz: {
      std::string out;
      for (size_t i = 0; i < v.strings.size(); ++i) out += (i ? "\\0" : "") + v.strings[i];
      return out;
    }
  }
  return {};
}

void printValue(const std::string& name, const Value& v) {
  std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeName(v.type) << "    "
            << dataText(v) << "\n";
}

// An absent key or value gets one fixed sentence; any other error shows the library's own message,
// which names what failed.
int failWith(const Error& e) {
  if (e.code == kErrorFileNotFound) return Complain(kFailed, kNotFound);
  return Complain(kFailed, e.message);
}

// Prints one key with its values; with recurse its subkeys in the same form, else their names.
int printKey(const std::string& path, bool recurse) {
  // All three reads come before the first output, so a key that cannot be read leaves no heading
  // or half a listing behind.
  auto stored = KeyPath(path);
  if (!stored) return failWith(stored.error());
  auto values = Values(path);
  if (!values) return failWith(values.error());
  auto subs = SubKeys(path);
  if (!subs) return failWith(subs.error());
  std::cout << "\n" << fullName(*stored) << "\n";
  for (const auto& [name, v] : *values) printValue(name, v);
  if (recurse) {
    for (const std::string& s : *subs) {
      // Below the root stored is empty, and joining with a backslash would give the child a
      // leading one.
      std::string child = stored->empty() ? s : *stored + "\\" + s;
      // The first subkey that fails ends the whole listing with its code; the keys printed before
      // it stay on the screen.
      if (int rc = printKey(child, true); rc != kOk) return rc;
    }
    return kOk;
  }
  if (!subs->empty()) {
    std::cout << "\n";
    for (const std::string& s : *subs)
      std::cout << fullName(stored->empty() ? s : *stored + "\\" + s) << "\n";
  }
  return kOk;
}

// value tells two cases apart: unset means that the command concerns the key as a whole, while an
// empty string names the default value.
struct Options {
  std::optional<std::string> value;  // /v NAME, or "" for /ve
  bool allValues = false;            // /va
  bool recurse = false;              // /s (query)
  std::optional<std::string> type, data, separator;
};

// Reads the options after KEY; an error text when they are wrong.
std::optional<std::string> parseOptions(const Args& args, bool add, Options& o) {
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the option and moves i past it, so the loop does not read it as an
    // option. It is taken whatever it looks like: /d /f stores the text /f.
    auto next = [&](std::optional<std::string>& into) -> bool {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (IsOption(a, "v")) {
      // A value that is already set is refused before next runs, so a second /v, or /v after /ve,
      // cannot replace the first name.
      if (o.value || !next(o.value)) return "/v needs one value name";
    } else if (IsOption(a, "ve")) {
      if (o.value) return "/v and /ve exclude each other";
      o.value = "";
    } else if (IsOption(a, "va") && !add) {
      o.allValues = true;
    } else if (IsOption(a, "t") && add) {
      if (!next(o.type)) return "/t needs a type";
    } else if (IsOption(a, "d") && add) {
      if (!next(o.data)) return "/d needs the data";
    } else if (IsOption(a, "s")) {
      if (add) {
        // An empty separator must stop here: splitMulti would find it at the same position again
        // and again and never end.
        if (!next(o.separator) || o.separator->empty()) return "/s needs a separator";
      } else {
        o.recurse = true;
      }
    } else if (IsOption(a, "f")) {
      // No prompts are asked, so /f changes nothing.
    } else {
      return "unknown option \"" + a + "\"";
    }
  }
  return std::nullopt;
}

// sep must not be empty. Empty data gives no strings at all, but a separator at the end gives a
// last empty string: with the separator ";", "a;b" becomes a and b, and "a;" becomes a and an
// empty string.
std::vector<std::string> splitMulti(const std::string& data, const std::string& sep) {
  std::vector<std::string> out;
  if (data.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t at = data.find(sep, start);
    out.push_back(data.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + sep.size();
  }
  return out;
}

int query(const std::string& path, const Options& o) {
  if (!o.value) return printKey(path, o.recurse);
  auto stored = KeyPath(path);
  if (!stored) return failWith(stored.error());
  auto v = GetValue(path, *o.value);
  if (!v) return failWith(v.error());
  // The stored spelling of the value name.
  std::string name = *o.value;
  // This only improves the printed name. If the values cannot be listed, or none matches apart
  // from case, the name stays as typed. The sizes are compared first because std::equal walks the
  // second name for the full length of the first.
  if (auto all = Values(path))
    for (const auto& [n, _] : *all)
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        name = n;
  std::cout << "\n" << fullName(*stored) << "\n";
  printValue(name, *v);
  std::cout << "\n";
  return kOk;
}

int add(const std::string& path, const Options& o) {
  // The key is created first and the value set after it, both in one ApplyEdits call. Type and
  // data are checked before that call, so a wrong argument writes nothing.
  std::vector<RegistryEdit> edits{{RegistryEdit::Op::kCreateKey, path, {}, {}}};
  if (o.value) {
    ValueType type = ValueType::kSz;
    if (o.type && !ParseTypeName(*o.type, type))
      return Complain(kFailed, "Invalid value type \"" + *o.type +
                                   "\" (REG_SZ, REG_EXPAND_SZ, REG_DWORD or REG_MULTI_SZ).");
    std::string data = o.data.value_or("");
    Value v;
    switch (type) {
      case ValueType::kSz:
        v = Value::Sz(data);
        break;
      case ValueType::kExpandSz:
        v = Value::ExpandSz(data);
        break;
      case ValueType::kDword: {
        uint32_t d = 0;
        // Without /d the number is 0, but /d with an empty text is an error, since ParseUint32
        // refuses it. 0x10 is stored as 16.
        if (o.data && !ParseUint32(data, d))
          return Complain(kFailed, "Invalid data \"" + data +
                                       "\" for REG_DWORD (a number 0..4294967295, decimal or 0x "
                                       "hexadecimal).");
        v = Value::Dword(d);
        break;
      }
      case ValueType::kMultiSz:
        v = Value::MultiSz(splitMulti(data, o.separator.value_or("\\0")));
    }
    edits.push_back({RegistryEdit::Op::kSetValue, path, *o.value, v});
  } else if (o.type || o.data) {
    return Usage("/t and /d need /v or /ve", kRegUsage);
  }
  // Only creating the root itself is refused; with /v or /ve a value can be set directly under it.
  if (path.empty() && !o.value) return Complain(kFailed, "Access is denied.");
  if (auto r = ApplyEdits(edits); !r) return failWith(r.error());
  std::cout << "The operation completed successfully.\n";
  return kOk;
}

int remove(const std::string& path, const Options& o) {
  Result<void> r;
  if (o.value) {
    r = DeleteValue(path, *o.value);
  } else if (o.allValues) {
    auto values = Values(path);
    if (!values) return failWith(values.error());
    std::vector<RegistryEdit> edits;
    // Only values are listed for deletion, so the key and its subkeys stay; DeleteTree below is
    // the branch for the key itself.
    for (const auto& [name, _] : *values)
      edits.push_back({RegistryEdit::Op::kDeleteValue, path, name, {}});
    r = ApplyEdits(edits);
  } else {
    if (path.empty()) return Complain(kFailed, "Access is denied.");
    r = DeleteTree(path);
  }
  if (!r) return failWith(r.error());
  std::cout << "The operation completed successfully.\n";
  return kOk;
}

}  // namespace

int Reg(const Args& args) {
  if (args.size() < 2) return Usage("", kRegUsage);
  const std::string& op = args[0];
  if (op != "query" && op != "add" && op != "delete")
    return Usage("unknown reg operation \"" + op + "\"", kRegUsage);
  auto path = keyPath(args[1]);
  if (!path)
    return Complain(kFailed, "Invalid key name \"" + args[1] +
                                 "\": the stand-in keeps HKLM (HKEY_LOCAL_MACHINE) only.");
  Options o;
  if (auto bad = parseOptions(args, op == "add", o)) return Usage(*bad, kRegUsage);
  if (op == "query") return query(*path, o);
  if (op == "add") return add(*path, o);
  return remove(*path, o);
}

}  // namespace winsim::cmd
