// The logon screen as the driver plays it: it loads the module through its exports, runs the
// provider filter over the screen's tiles, hands a Remote Desktop credential through the
// filter to the provider, enumerates the Quilo ID tile, types what the user types, submits
// (Connect with a status callback that can cancel), answers the tile's questions from the
// options, a script or the keyboard, and ends with the verdict and, when Windows gets a
// credential, what it holds (user, domain, whether the password is protected; never the
// password). Everything a person at the screen would see is printed step by step.
#pragma once

#include <iosfwd>
#include <string>

#include "script.h"

namespace logonui {

struct Options {
  std::string module;  // the module file; empty: the registered one, else the one beside us
  std::string user;
  std::string password;
  bool havePassword = false;
  std::string answer;  // the first question's answer
  bool unlock = false;
  bool credui = false;  // the credential dialog instead of the logon screen
  std::string rdpFrom;  // a Remote Desktop client's address
  bool registerModule = false;
  bool unregisterModule = false;
};

// Exit codes of the driver.
inline constexpr int kLoggedOn = 0;     // Windows got a credential
inline constexpr int kRefused = 1;      // the tile ended without one
inline constexpr int kUsage = 2;        // bad command line or script
inline constexpr int kModuleFault = 3;  // the module could not be loaded or failed a call

// Plays one logon (or registers the module) and returns the exit code.
int Run(const Options& options, Script& script, std::ostream& out);

}  // namespace logonui
