// Shared pieces of the winsim command: the subcommand table and the way errors are printed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "winsim/error.h"

namespace winsim::cmd {

using Args = std::vector<std::string>;

// Exit codes: 0 success, 1 a failed operation, 2 a wrong command line.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

int Reg(const Args& args);
int Sc(const Args& args);
int EventLog(const Args& args);
int Session(const Args& args);
int Account(const Args& args);
int Machine(const Args& args);
int Supervise(const Args& args);

// "ERROR: <text>" on standard error; returns code.
int Complain(int code, std::string_view text);
// A usage error: the text and the usage line of the subcommand; returns kUsage.
int Usage(std::string_view text, std::string_view usage);

// Case-insensitive comparison of an option ("/v", "-V" and "/V" are one option).
bool IsOption(std::string_view arg, std::string_view name);

// A decimal or 0x-hexadecimal number that fits 32 bits.
bool ParseUint32(std::string_view text, uint32_t& out);

}  // namespace winsim::cmd
