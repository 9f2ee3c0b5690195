// The small rules of the logon decision, shared by its parts and their tests: the clock, the
// number-matching table, the comparison form of a typed number, and the guard key of a logon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/decision.h"

namespace quilo::agent {

// The time of the clock, or of the system clock when the clock is empty.
int64_t timeNow(const Now& now);

// Whether a logon of the service ("windows", "windows-rdp", "windows-unlock") must type the
// number shown on the phone, by the configuration's effective number_matching.
bool wantNumberMatch(const Config& config, std::string_view service);

// A typed number in comparison form: surrounding white space trimmed, blanks and hyphens
// dropped, digits kept and every other character an 'x', so that it can never match.
std::string digitsOnly(std::string_view text);

// Where attempts of a logon are counted: "<user> console" for a console logon, else the
// remote address (a client address, or "rdp").
std::string guardKey(const Login& login);

}  // namespace quilo::agent
