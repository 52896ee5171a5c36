#pragma once

// The command line of the bench commands: options followed by their value, and bare flags.

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchsupport {

// Calls handle(name, value) for each argument after the program's name, where value() takes
// the argument that follows (std::invalid_argument "<name> needs a value" when there is none).
// handle answers false for a name it does not know: std::invalid_argument "unknown argument
// <name>".
template <class Handle>
void readArguments(int argc, char** argv, Handle handle) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
      return argv[++i];
    };
    if (!handle(name, value)) throw std::invalid_argument("unknown argument " + name);
  }
}

// A comma-separated list of integers, as in --threads 1,8.
inline std::vector<int> integerList(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
  return out;
}

}  // namespace benchsupport
