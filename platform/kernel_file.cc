/*
 * Reads one line from a file; an empty first line gives an empty string, while an empty file gives
 * none.
 */
#include "platform/kernel_file.h"

#include <fstream>

namespace platform {

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line))
    return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

}  // namespace platform
