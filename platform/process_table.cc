/*
 * Builds the table by walking the numbered folders of /proc and reading each one's status and comm
 * files. It is no snapshot: processes come and go during the walk, so an entry whose files cannot
 * be read is dropped rather than failing the call. Only a /proc that cannot be opened gives no
 * table.
 */
#include "platform/process_table.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/file_io.h"
#include "platform/kernel_file.h"

namespace platform {
namespace {

std::optional<pid_t> PidOf(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::char_traits<char>::length(name);
  auto [rest, error] = std::from_chars(name, end, pid);
  // The digits must fill the name: "123" is a process, while "self" and "12a" are not.
  if (error != std::errc() || rest != end || pid <= 0)
    return std::nullopt;
  return pid;
}

// The effective uid: the second number of the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> EffectiveUidOf(const std::string& folder) {
  std::optional<std::string> status = ReadWholeFile(folder + "/status", 1 << 16);
  if (!status)
    return std::nullopt;
  // The newline ties the match to the start of a line; the 5 added below skips it and "Uid:".
  size_t line = status->find("\nUid:");
  if (line == std::string::npos)
    return std::nullopt;
  const char* cursor = status->data() + line + 5;
  const char* end = status->data() + status->size();
  uid_t ids[2] = {};
  // From "Uid:\t1000\t0\t0\t0" this reads 1000, the real uid, then 0, the effective one.
  for (uid_t& id : ids) {
    while (cursor < end && (*cursor == ' ' || *cursor == '\t'))
      ++cursor;
    auto [rest, error] = std::from_chars(cursor, end, id);
    if (error != std::errc())
      return std::nullopt;
    cursor = rest;
  }
  return ids[1];
}

}  // namespace

std::optional<std::vector<ProcessRecord>> ReadProcessTable() {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc)
    return std::nullopt;
  std::vector<ProcessRecord> table;
  while (dirent* entry = readdir(proc.get())) {
    std::optional<pid_t> pid = PidOf(entry->d_name);
    if (!pid)
      continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    std::optional<uid_t> uid = EffectiveUidOf(folder);
    std::optional<std::string> name = ReadFirstLine(folder + "/comm");
    if (!uid || !name)
      continue;
    table.push_back({*pid, std::move(*name), *uid});
  }
  // readdir promises no order.
  std::sort(table.begin(), table.end(),
            [](const ProcessRecord& a, const ProcessRecord& b) { return a.pid < b.pid; });
  return table;
}

}  // namespace platform
