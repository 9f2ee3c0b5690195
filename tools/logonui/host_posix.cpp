// The driver's system on Linux: dlopen, and the stand-in's registry, LSA number, protection
// marking and sessions.
#include <dlfcn.h>

#include <cstdlib>

#include "core/format.h"
#include "core/utf8.h"
#include "host.h"
#include "winsim/lsa.h"
#include "winsim/registry.h"
#include "winsim/sessions.h"

namespace logonui {

const char* const kModuleFileName = "QuiloCredProv.so";

quilo::core::Result<Library> Library::Load(const std::string& path) {
  // RTLD_NOW resolves the module's symbols here, so an unresolved function fails the load and not
  // a later call. RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded afterwards.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return quilo::core::Fail(quilo::core::Sprintf("dlopen: %s", dlerror()));
  Library lib;
  // From here the object owns the handle; moving it into the result empties lib, so its destructor
  // does not unload the module.
  lib.handle_ = h;
  return lib;
}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    // The module held so far is unloaded first; pointers obtained from it through Symbol must no
    // longer be used.
    if (handle_) dlclose(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

void FreeTaskMemory(void* p) { std::free(p); }

// The check matters: glibc takes a null handle as RTLD_DEFAULT and would search the whole program
// instead of failing.
void* Library::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

std::optional<std::string> RegistryText(const std::string& key, const std::string& name) {
  auto v = winsim::GetValue(key, name);
  // An expandable string is returned as stored, with its variables not replaced.
  if (!v || (v->type != winsim::ValueType::kSz && v->type != winsim::ValueType::kExpandSz)) {
    return std::nullopt;
  }
  return v->text;
}

bool RegistryKeyExists(const std::string& key) { return winsim::OpenKey(key).has_value(); }

std::optional<uint32_t> NegotiatePackage() { return winsim::kNegotiatePackage; }

PasswordCheck CheckPackedPassword(const std::u16string& packed, const std::string& typed) {
  PasswordCheck c;
  c.isProtected = winsim::IsCredentialProtected(packed);
  auto plain =
      c.isProtected ? winsim::UnprotectCredential(packed) : winsim::Result<std::u16string>(packed);
  // An unprotected text is compared as it is. When undoing the protection fails, matches stays
  // nullopt, which means unknown and not a wrong password.
  if (plain) c.matches = *plain == quilo::core::ToUTF16(typed);
  return c;
}

RemoteSession::RemoteSession(const std::string& clientAddress, const std::string& user,
                             const std::string& domain) {
  // The stand-in without a sessions file counts every session as a console; once this adds
  // one, the first console session is listed too, so that other logons keep working.
  auto listed = winsim::ListSessions();
  if (!listed) {
    note_ = "сеансы: " + listed.error().message;
    return;
  }
  // Session 1 is the console, so the search starts at 2 and moves past each listed number that is
  // not below it: with 1, 2 and 5 listed the new session is 6.
  id_ = 2;
  bool haveConsole = false;
  for (const auto& s : *listed) {
    if (s.id == 1) haveConsole = true;
    if (s.id >= id_) id_ = s.id + 1;
  }
  if (!haveConsole && listed->empty()) {
    winsim::SessionInfo console;
    console.id = 1;
    (void)winsim::AddSession(console);
  }
  winsim::SessionInfo s;
  s.id = id_;
  s.protocol = winsim::kProtocolRdp;
  s.client_address = clientAddress;
  s.user = user;
  s.domain = domain;
  // The variable and ok_ are set only once the session exists, so after a failure the destructor
  // has nothing to undo.
  if (auto r = winsim::AddSession(s); !r) {
    note_ = "сеанс удалённого рабочего стола: " + r.error().message;
    return;
  }
  ::setenv("QUILO_SESSION", std::to_string(id_).c_str(), 1);
  ok_ = true;
  note_ = quilo::core::Sprintf("сеанс %d, удалённый рабочий стол с %s", id_, clientAddress);
}

// Removes the remote session alone; a console session that the constructor added stays listed.
RemoteSession::~RemoteSession() {
  if (!ok_) return;
  (void)winsim::RemoveSession(id_);
  ::unsetenv("QUILO_SESSION");
}

}  // namespace logonui
