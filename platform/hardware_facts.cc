/*
 * Gathers memory, processor and volume facts from /proc, /sys and /dev, with paths placed under
 * the system root so that another tree can stand in for the host's. For memory, core count and
 * clock rate, a sysfs source is tried first and a /proc text serves as the fallback; a fact that
 * neither gives stays empty. Volumes come from the mount table, with the root volume named by its
 * disk label. Nothing is cached, so each call reads the files again.
 */
#include "platform/hardware_facts.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>

#include "platform/disk_space.h"
#include "platform/host_root.h"
#include "platform/kernel_file.h"
#include "platform/volumes.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::optional<uint64_t> ParseUnsigned(std::string_view text, int base = 10) {
  // from_chars skips no blanks and knows no "0x", so both are removed by hand. Text after the
  // digits is ignored: "12 kB" gives 12, while a text without leading digits or a number beyond 64
  // bits gives none.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end == text.data())
    return std::nullopt;
  return value;
}

std::optional<uint64_t> ReadUnsigned(const std::string& path, int base = 10) {
  auto line = ReadFirstLine(path);
  return line ? ParseUnsigned(*line, base) : std::nullopt;
}

// Entries of a folder whose names are `prefix` followed by digits only.
std::vector<std::string> NumberedEntries(const std::string& folder, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    // For the prefix "cpu" this drops the bare "cpu", and the digit test below drops "cpufreq" and
    // "cpuidle" but keeps "cpu12". The names come in the folder's order, which is not sorted.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    if (name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
      names.push_back(name);
  }
  return names;
}

// "key : value" lines of /proc/cpuinfo, one list per processor block.
std::vector<std::vector<std::pair<std::string, std::string>>> CpuinfoBlocks() {
  // One empty block from the start keeps back() valid for the first line.
  std::vector<std::vector<std::pair<std::string, std::string>>> blocks(1);
  std::ifstream in(UnderRoot("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    // A line without a colon, normally the blank one between processors, ends the block. Several
    // in a row open only one new block, because an empty one is used again.
    if (colon == std::string::npos) {
      if (!blocks.back().empty())
        blocks.emplace_back();
      continue;
    }
    std::string key = line.substr(0, colon);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back())))
      key.pop_back();
    size_t start = line.find_first_not_of(" \t", colon + 1);
    blocks.back().emplace_back(key, start == std::string::npos ? "" : line.substr(start));
  }
  // The separator after the last processor leaves an empty block behind; for an empty or missing
  // file this removes the starting one.
  if (blocks.back().empty())
    blocks.pop_back();
  return blocks;
}

std::optional<std::string> Field(const std::vector<std::pair<std::string, std::string>>& block,
                                 std::string_view key) {
  for (const auto& [k, v] : block) {
    if (k == key)
      return v;
  }
  return std::nullopt;
}

std::optional<int> CountCores(
    const std::vector<std::vector<std::pair<std::string, std::string>>>& cpuinfo) {
  const std::string cpus = UnderRoot("/sys/devices/system/cpu");
  // Threads of one core share all three numbers, so the set counts them once: two packages with 4
  // cores of 2 threads each list 16 processors but leave 8 entries. Core ids repeat from one
  // package to the next, which is why the core id alone is not enough.
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> cores;
  for (const std::string& cpu : NumberedEntries(cpus, "cpu")) {
    const std::string topology = cpus + "/" + cpu + "/topology/";
    auto core = ReadUnsigned(topology + "core_id");
    if (!core)
      continue;  // offline processors have no topology
    // A missing package or die number counts as 0, which keeps the cores of a host that does not
    // report them apart by core id.
    cores.emplace(ReadUnsigned(topology + "physical_package_id").value_or(0),
                  ReadUnsigned(topology + "die_id").value_or(0), *core);
  }
  // Only when sysfs named no core at all is /proc/cpuinfo used, so the two sources are never
  // mixed. It is read for package and core only, and the die is set to 0.
  if (cores.empty()) {
    for (const auto& block : cpuinfo) {
      auto package = Field(block, "physical id");
      auto core = Field(block, "core id");
      if (!core)
        continue;
      auto coreId = ParseUnsigned(*core);
      if (coreId)
        cores.emplace(package ? ParseUnsigned(*package).value_or(0) : 0, 0, *coreId);
    }
  }
  if (cores.empty())
    return std::nullopt;
  return static_cast<int>(cores.size());
}

// "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz" gives 2.6 GHz.
std::optional<uint64_t> FrequencyInModelName(const std::string& name) {
  // The last "@" is taken, so one earlier in the name does no harm.
  size_t at = name.rfind('@');
  if (at == std::string::npos)
    return std::nullopt;
  std::istringstream in(name.substr(at + 1));
  double value = 0;
  std::string unit;
  if (!(in >> value) || value <= 0)
    return std::nullopt;
  in >> unit;  // "2.60GHz" and "2.60 GHz" alike
  // Only the start of the unit is compared; any other unit gives no frequency instead of a wrong
  // one.
  double scale = unit.rfind("GHz", 0) == 0 ? 1e9 : unit.rfind("MHz", 0) == 0 ? 1e6 : 0;
  if (scale == 0)
    return std::nullopt;
  // Adding 0.5 before the cut to a whole number rounds to the nearest hertz, as a decimal like 2.6
  // has no exact binary form.
  return static_cast<uint64_t>(value * scale + 0.5);
}

std::optional<uint64_t> ProcessorFrequency(const std::string& modelName) {
  const std::string cpus = UnderRoot("/sys/devices/system/cpu");
  for (const std::string& cpu : NumberedEntries(cpus, "cpu")) {
    const std::string cpufreq = cpus + "/" + cpu + "/cpufreq/";
    // The base frequency is asked for before the maximum of the same processor, and the first
    // positive figure ends the search. Both files are in kHz: 2600000 gives 2600000000 Hz.
    for (const char* file : {"base_frequency", "cpuinfo_max_freq"}) {
      if (auto khz = ReadUnsigned(cpufreq + file); khz && *khz > 0)
        return *khz * 1000;
    }
  }
  return FrequencyInModelName(modelName);
}

// `count` digits of `base` at `pos`, as one byte; none when they are not all there.
std::optional<char> EscapedByte(const std::string& text, size_t pos, size_t count, int base) {
  if (pos + count > text.size())
    return std::nullopt;
  uint64_t value = 0;
  const char* first = text.data() + pos;
  auto [end, error] = std::from_chars(first, first + count, value, base);
  // All `count` characters must be digits, and the value must fit a byte: octal 777 is 511 and is
  // refused, so the caller keeps the text as written.
  if (error != std::errc() || end != first + count || value > 255)
    return std::nullopt;
  return static_cast<char>(value);
}

// Undoes `marker` followed by `count` digits of `base`: the mount table writes
// blanks, tabs and backslashes as \ooo, udev unsafe bytes of a label as \xHH.
std::string Unescape(const std::string& text, std::string_view marker, size_t count, int base) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, marker.size(), marker) == 0) {
      if (auto byte = EscapedByte(text, i + marker.size(), count, base)) {
        out.push_back(*byte);
        // Together with the loop's own step this passes the whole escape. In "My\x20Disk" the
        // marker is at 2, i becomes 2 + 2 + 2 - 1 = 5, and the loop goes on at 6 with "D". Decoded
        // bytes are not looked at again, so they cannot form a new escape.
        i += marker.size() + count - 1;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string UnescapeHex(const std::string& text) {
  return Unescape(text, "\\x", 2, 16);
}

std::vector<MountEntry> MountTable() {
  // A table that cannot be read counts as empty; the root volume is then still listed, under the
  // name "root".
  return ReadMountTable(UnderRoot("/proc/self/mountinfo")).value_or(std::vector<MountEntry>{});
}

// The label whose /dev/disk/by-label link leads to the same device node.
std::optional<std::string> LabelOf(const std::string& source) {
  struct stat device {};
  if (source.empty() || stat(UnderRoot(source).c_str(), &device) != 0)
    return std::nullopt;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(UnderRoot("/dev/disk/by-label"), error)) {
    struct stat linked {};
    // stat follows the link to the device node. Comparing device and inode finds the match
    // whatever path the mount table uses for that node.
    if (stat(entry.path().c_str(), &linked) == 0 && linked.st_dev == device.st_dev &&
        linked.st_ino == device.st_ino) {
      std::string label = UnescapeHex(entry.path().filename().string());
      if (!label.empty())
        return label;
    }
  }
  return std::nullopt;
}

std::string RootSource(const std::vector<MountEntry>& table) {
  std::string source;
  for (const MountEntry& entry : table) {
    // An empty text remains when no entry is mounted at "/", and LabelOf answers that with none.
    if (entry.mountPoint == "/")
      source = entry.source;  // the last one is on top
  }
  return source;
}

}  // namespace

std::optional<uint64_t> PhysicalMemoryBytes() {
  const std::string memory = UnderRoot("/sys/devices/system/memory");
  // The kernel writes the block size in hex without a prefix: "8000000" is 134217728 bytes, so 128
  // online blocks make 17179869184. A size of 0 is refused and leads to the fallback.
  if (auto blockSize = ReadUnsigned(memory + "/block_size_bytes", 16); blockSize && *blockSize) {
    uint64_t online = 0;
    for (const std::string& block : NumberedEntries(memory, "memory")) {
      if (ReadFirstLine(memory + "/" + block + "/online").value_or("") == "1")
        ++online;
    }
    if (online > 0)
      return online * *blockSize;
  }
  // MemTotal leaves out memory the kernel reserved for itself, so this figure can be lower than
  // the sum of the blocks.
  std::ifstream in(UnderRoot("/proc/meminfo"));
  std::string key, unit;
  uint64_t value = 0;
  while (in >> key >> value >> unit) {
    if (key == "MemTotal:")
      return unit == "kB" ? value * 1024 : value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

ProcessorFacts ReadProcessorFacts() {
  ProcessorFacts facts;
  auto cpuinfo = CpuinfoBlocks();
  // The first block with a name that is not empty speaks for all processors.
  for (const auto& block : cpuinfo) {
    if (auto name = Field(block, "model name"); name && !name->empty()) {
      facts.name = *name;
      break;
    }
  }
  facts.physicalCores = CountCores(cpuinfo);
  // This must follow the loop above, because the frequency may have to be read out of the model
  // name.
  facts.frequencyHz = ProcessorFrequency(facts.name);
  return facts;
}

std::vector<MountedVolume> MountedVolumes() {
  std::vector<MountEntry> table = MountTable();
  std::vector<MountedVolume> volumes;
  std::set<std::string> names;
  // A name is listed once, and the first volume to claim it wins: with "/media/Data" and
  // "/mnt/Data" only the earlier entry of the table stays. Empty names are dropped.
  auto add = [&](std::string name, const std::string& mountPoint) {
    if (name.empty() || !names.insert(name).second)
      return;
    // The mount point is reported as the table has it, while the free space is asked for under the
    // system root. The name can be moved because the set above holds its own copy.
    volumes.push_back({std::move(name), mountPoint, FreeBytes(UnderRoot(mountPoint))});
  };
  // The root volume goes first, so a later mount whose folder has the same name cannot take its
  // place.
  add(LabelOf(RootSource(table)).value_or("root"), "/");
  for (const MountEntry& entry : table) {
    // Mounts at "/" are skipped here since the root volume is already in the list; the others are
    // named after the last folder of their mount point.
    if (entry.mountPoint == "/" || !IsWholeBlockDeviceMount(entry))
      continue;
    add(fs::path(entry.mountPoint).filename().string(), entry.mountPoint);
  }
  return volumes;
}

std::string SystemVolumeName() {
  // The same expression names the first entry of MountedVolumes, so the two must change together
  // for callers to find the system volume by name.
  return LabelOf(RootSource(MountTable())).value_or("root");
}

}  // namespace platform
