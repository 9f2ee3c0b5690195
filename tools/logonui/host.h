// What the driver needs of the system it plays the logon screen on: loading the module file,
// the registry entries that tell the logon screen which module and filter to use, the
// Negotiate package number, reading (and on Linux undoing) the protection of a packed password,
// and, on Linux, playing a Remote Desktop session in the stand-in. A win32 half over the real
// API (host_win32.cpp) and a posix half over dlopen and the stand-in (host_posix.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace logonui {

// The module's file name beside this program.
extern const char* const kModuleFileName;

// A loaded module file, unloaded when the object goes.
class Library {
 public:
  static quilo::core::Result<Library> Load(const std::string& path);
  Library() = default;
  ~Library();
  Library(Library&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  Library& operator=(Library&& o) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // An exported function, or null.
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

// Frees memory the module handed over (CoTaskMemFree; free on Linux).
void FreeTaskMemory(void* p);

// A REG_SZ value under HKEY_LOCAL_MACHINE (the default value for an empty name), or nullopt.
std::optional<std::string> RegistryText(const std::string& key, const std::string& name);
// Whether a key exists under HKEY_LOCAL_MACHINE.
bool RegistryKeyExists(const std::string& key);

// The LSA number of the Negotiate package, or nullopt when LSA does not answer.
std::optional<uint32_t> NegotiatePackage();

// What the driver can tell about a packed password without showing it.
struct PasswordCheck {
  bool isProtected = false;
  // Whether the text, with its protection undone where this system allows it, is the given
  // password; nullopt when that cannot be told.
  std::optional<bool> matches;
};
PasswordCheck CheckPackedPassword(const std::u16string& packed, const std::string& typed);

// A Remote Desktop session from a client address for the life of the object: on Linux a
// session of the stand-in that this process then belongs to (QUILO_SESSION); on Windows
// nothing changes (the session is the real one). Note() says which.
class RemoteSession {
 public:
  RemoteSession(const std::string& clientAddress, const std::string& user,
                const std::string& domain);
  ~RemoteSession();
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;
  // A line for the screen, or an error text when the session could not be made.
  const std::string& Note() const { return note_; }
  bool ok() const { return ok_; }

 private:
  uint32_t id_ = 0;
  bool ok_ = false;
  std::string note_;
};

}  // namespace logonui
