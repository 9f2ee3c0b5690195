// Program entry on the console: the command-line arguments as UTF-8, and a console that shows
// the program's UTF-8 output (the Russian texts) correctly.
#pragma once

#include <string>
#include <vector>

namespace quilo::platform {

// The program's arguments, the program name first, as UTF-8. Windows reads the UTF-16 command
// line (argv of main is in the ANSI code page there); Linux takes argv as it is.
std::vector<std::string> Arguments(int argc, char** argv);

// Prepares the console for UTF-8 text and colour escapes: on Windows the console's input and
// output code pages become UTF-8 and virtual-terminal processing is switched on for standard
// output until the process exits (what was there before is restored at exit), and standard
// output and error are switched to binary so that "\n" is written as it is. Nothing on Linux.
void SetupConsole();

// One line of standard input without its line end; at the end of input or on a read error,
// what was read until then. A Windows console is read as UTF-16 and converted, since its
// byte reads lose letters outside ASCII (the Russian "да").
std::string ReadLine();

}  // namespace quilo::platform
