#include <iostream>

#include "platform/console.h"

namespace quilo::platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void SetupConsole() {}

std::string ReadLine() {
  std::string line;
  std::getline(std::cin, line);
  return line;
}

}  // namespace quilo::platform
