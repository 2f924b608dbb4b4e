#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Facts about the machine's hardware, read from the kernel's files under the
// system root (so tests can lay out a fixture root). Each is read afresh on
// every call; all are safe from any thread.

// Physical memory: the online blocks of /sys/devices/system/memory times the
// block size, else MemTotal of /proc/meminfo.
std::optional<uint64_t> PhysicalMemoryBytes();

struct ProcessorFacts {
  std::string name;                     // /proc/cpuinfo "model name"; empty when unknown
  std::optional<int> physicalCores;     // distinct cores, not logical processors
  std::optional<uint64_t> frequencyHz;  // base or maximum frequency, never the current one
};
// Cores: distinct (package, die, core) triples of the online processors'
// topology, else distinct (physical id, core id) pairs of /proc/cpuinfo.
// Frequency: cpufreq's base_frequency, else cpuinfo_max_freq, else the
// "@ x.xxGHz" of the model name.
ProcessorFacts ReadProcessorFacts();

struct MountedVolume {
  std::string name;        // the last component of the mount point; "/" is the system volume
  std::string mountPoint;  // as the mount table gives it
  std::optional<uint64_t> freeBytes;  // available to unprivileged users; none when unreadable
};
// "/" and every file system mounted whole from a block device (/proc/self/
// mountinfo: a source under /dev/ and a mount root of "/"), in mount-table
// order, the first of a name kept.
std::vector<MountedVolume> MountedVolumes();

// The name of the volume holding "/": its file system's label (from
// /dev/disk/by-label), else "root".
std::string SystemVolumeName();

}  // namespace platform
