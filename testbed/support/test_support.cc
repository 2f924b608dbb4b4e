#include "testbed/support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vandry-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

FileFacts Inspect(const std::string& path) {
  FileFacts facts;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return facts;
  facts.exists = true;
  facts.is_dir = S_ISDIR(st.st_mode);
  facts.is_link = S_ISLNK(st.st_mode);
  facts.mode = st.st_mode & 07777;
  facts.uid = st.st_uid;
  facts.gid = st.st_gid;
  return facts;
}

ScopedConsoleUser::ScopedConsoleUser(std::optional<platform::UserAccount> user)
    : saved_(platform::ConsoleUserOverride()) {
  platform::SetConsoleUserForTesting(std::move(user));
}

ScopedConsoleUser::~ScopedConsoleUser() {
  if (saved_)
    platform::SetConsoleUserForTesting(*saved_);
  else
    platform::ClearConsoleUserOverride();
}

platform::UserAccount NobodyWithHome(const std::string& home) {
  return platform::UserAccount{65534, 65534, "vandry-test-nobody", home};
}

}  // namespace testsupport
