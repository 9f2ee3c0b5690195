// Child processes: running a program to its end (standard output captured or not), bound to a
// context that kills the program when it ends, and starting a program detached from this
// process (own session or process group, no standard handles) without waiting for it. A bare
// program name is looked up on the search path; arguments are passed as given (Windows: joined
// by the command-line quoting rules that the C runtime splits them by again).
//
//   platform::Command c;
//   c.Program = "msiexec";
//   c.Args = {"/i", path, "/qn"};
//   auto ran = platform::Run(ctx.WithTimeout(15min), c);
//   if (!ran) ...                     // could not start, or ctx ended (the program is killed)
//   if (ran->Code != 0) ... ran->Err()  // "exit status 1603"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quilo::platform {

// What a standard handle of the child is: the null device, or this process's own handle.
enum class Stdio { Null, Inherit };

struct Command {
  std::string Program;  // a path, or a name without separators looked up on the search path
  std::vector<std::string> Args;
  std::string Dir;  // working directory; empty: this process's
  Stdio Stdin = Stdio::Null;
  Stdio Stdout = Stdio::Null;
  Stdio Stderr = Stdio::Null;
  bool CaptureStdout = false;  // standard output is read into Exit::Out instead
};

struct Exit {
  int Code = 0;        // the exit status; -1 when a signal ended the program (Linux)
  std::string Signal;  // the signal's name then ("killed")
  std::string Out;     // standard output when captured

  // "exit status N" or "signal: NAME" for an unsuccessful end; nullopt for status 0.
  std::optional<core::Error> Err() const;
};

// Runs the program to its end. An error when it cannot be started, and when ctx ends before
// the program does (the program is killed first, and the error is ctx's).
core::Result<Exit> Run(const core::Context& ctx, const Command& cmd);

// Starts the program detached: a new session (Linux) or process group outside this process's
// job with a hidden window (Windows), every standard handle on the null device, not waited
// for and never a zombie of this process. An error only when it cannot be started.
core::Result<> StartDetached(const Command& cmd);

// A Windows command line: the program and its arguments, each quoted only when it is empty or
// holds a blank, a tab, a line break or a quote (backslashes before a quote doubled), joined by
// single blanks, so that CommandLineToArgvW and the C runtime split it back into the same
// words. Used for child processes and for the command line registered with a service.
std::string QuoteArg(std::string_view arg);
std::string CommandLine(const std::string& program, const std::vector<std::string>& args);

// The program found for a bare name on the search path ("exec: %q: executable file not found
// in $PATH" otherwise); a name with a separator is returned as it is.
core::Result<std::string> LookPath(const std::string& program);

}  // namespace quilo::platform
