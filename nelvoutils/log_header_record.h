#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nelvo {

// The header of system facts a file log target writes at the top of a fresh
// log: a top banner, labelled entries (each label once, in order) and a bottom
// banner. A custom header with `merge` set updates the target's stored one
// instead of standing in for it.
struct LogHeaderRecord {
  std::string topBanner;
  std::vector<std::pair<std::string, std::string>> entries;
  std::string bottomBanner;
  bool merge = false;

  // Sets the value of a label, adding the label at the end when it is new.
  void set(const std::string& label, const std::string& value) {
    for (auto& entry : entries) {
      if (entry.first == label) {
        entry.second = value;
        return;
      }
    }
    entries.emplace_back(label, value);
  }
};

}  // namespace nelvo
