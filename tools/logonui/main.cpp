// logonui: plays the Windows logon screen for the Quilo ID module, for tests and the demo.
//
//   logonui --user alice --password … [--answer 42] [--unlock] [--rdp-from 203.0.113.7]
//           [--script FILE] [--module PATH]
//   logonui --register | --unregister [--module PATH]
#include <iostream>

#include "core/files.h"
#include "core/flags.h"
#include "platform/console.h"
#include "screen.h"

// Usage errors end the program before the module is loaded. Otherwise the exit code is what Run
// returns.
int main(int argc, char** argv) {
  using namespace logonui;
  quilo::platform::SetupConsole();
  std::vector<std::string> args = quilo::platform::Arguments(argc, argv);
  quilo::core::FlagSet flags("logonui");
  Options o;
  std::string scriptFile;
  // The flags are bound to o and scriptFile, which receive their values during ParseOrExit, so
  // neither may be read before that call.
  flags.StringVar(o.user, "user", "", "user name typed on the tile (DOMAIN\\user, user@domain)");
  flags.StringVar(o.password, "password", "", "password typed on the tile");
  flags.StringVar(o.answer, "answer", "", "answer to the tile's first question (number or code)");
  flags.BoolVar(o.unlock, "unlock", false, "play the unlock screen instead of the logon screen");
  flags.BoolVar(o.credui, "credui", false, "play the credential dialog (no Quilo ID tile there)");
  flags.StringVar(o.rdpFrom, "rdp-from", "",
                  "arrive over Remote Desktop from this client address, with the credential");
  flags.StringVar(scriptFile, "script", "", "file of answers: answer TEXT, cancel SECONDS, leave");
  flags.StringVar(o.module, "module", "", "module file (default: the registered one, else beside)");
  flags.BoolVar(o.registerModule, "register", false, "call DllRegisterServer and stop");
  flags.BoolVar(o.unregisterModule, "unregister", false, "call DllUnregisterServer and stop");
  // The first element is the program name and is skipped.
  flags.ParseOrExit(std::span(args).subspan(1));
  if (flags.NArg() != 0) {
    std::cerr << "logonui: unexpected argument " << flags.Arg(0) << "\n";
    return kUsage;
  }
  // Keeps an empty password apart from a missing one: --password "" types an empty text, while
  // without the option the screen asks for it.
  o.havePassword = flags.IsSet("password");
  // The remote credential is packed before any tile exists, so there is no later point at which
  // missing parts could be asked for.
  if (!o.rdpFrom.empty() && (o.user.empty() || !o.havePassword)) {
    std::cerr << "logonui: --rdp-from needs --user and --password (what the client sends)\n";
    return kUsage;
  }
  // Without a script file this stays empty, and questions are answered from --answer or the
  // keyboard.
  Script script;
  if (!scriptFile.empty()) {
    auto text = quilo::core::ReadFile(scriptFile);
    if (!text) {
      std::cerr << "logonui: " << text.error().Message() << "\n";
      return kUsage;
    }
    auto parsed = Script::Parse(*text);
    if (!parsed) {
      // The parser sees only the text, so the file name is added here.
      std::cerr << "logonui: " << scriptFile << ": " << parsed.error().Message() << "\n";
      return kUsage;
    }
    script = std::move(*parsed);
  }
  return Run(o, script, std::cout);
}
