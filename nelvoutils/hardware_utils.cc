/*
 * Collects facts about the machine and turns them into one compact JSON text. FetchHardwareSummary
 * first looks for a marker file in the summary folder and, if it can be read, returns its content
 * in place of any collected data. Otherwise it fills one JSON root section by section, returns the
 * text and saves a copy in the same folder. A section whose lookup reports failure is logged and
 * left out, and the rest goes on. The path of the renderer probe is the one setting shared between
 * calls, guarded by a mutex, and has to be set before the graphics section is collected.
 */
#include "nelvoutils/hardware_utils.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/json_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/os_utils.h"
#include "platform/graphics_adapters.h"
#include "platform/hardware_facts.h"
#include "platform/opengl_renderers.h"
#include "platform/processor_identification.h"
#include "platform/screen_scale.h"
#include "platform/user_folders.h"

namespace HardwareUtils {
namespace {

using nelvo::kLogDebug;
using nelvo::kLogError;
using nelvo::kLogInfo;
using NelvoUtils::FileUtils::AppendPathComponent;

constexpr const char* kGroup = "HardwareUtils";
// The marker is read and the summary file is written, both in the same folder; a saved summary is
// not read back by a later fetch.
constexpr const char* kMarkerFile = "HWCheckMarker.trace";
constexpr const char* kSummaryFile = "hardwareConfig.json";
constexpr NelvoUtils::KnownFolderId kUserLogsFolder = NelvoUtils::KnownFolder::kUserLogs;
constexpr NelvoUtils::KnownFolderId kFamilyUtilitiesFolder =
    NelvoUtils::KnownFolder::kFamilyUtilitiesFolder;
constexpr platform::Timing::Nominal kRendererProbeLimit = std::chrono::seconds(10);

// Guards g_probePath, which one thread may set while another is collecting graphics details.
std::mutex g_probeMutex;
std::string g_probePath;

// Returns a copy made while the lock is held, so the caller can run the slow renderer query
// without holding the mutex. An empty stored path selects the platform's default.
std::string RendererProbePath() {
  std::lock_guard<std::mutex> lock(g_probeMutex);
  return g_probePath.empty() ? platform::DefaultRendererProbePath() : g_probePath;
}

// The format must consume exactly one double, as nothing else is passed. Results longer than 63
// characters would be cut by snprintf; "%.2lf" with 3.2 gives "3.20".
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

enum class Register { kEax, kEbx, kEcx, kEdx };

// Ties one bit of an identification register, counted from 0 at the low end, to the name written
// to the summary.
struct Feature {
  Register reg;
  int bit;
  const char* name;
};

bool Has(const platform::IdentificationLeaf& leaf, const Feature& feature) {
  uint32_t value = feature.reg == Register::kEax   ? leaf.eax
                   : feature.reg == Register::kEbx ? leaf.ebx
                   : feature.reg == Register::kEcx ? leaf.ecx
                                                   : leaf.edx;
  // For bit 19, a register value of 0x80000 shifts down to 1 and the feature counts as present.
  return (value >> feature.bit) & 1u;
}

using enum Register;

// Names go into the summary exactly as spelled here and in table order, so renaming or reordering
// entries changes the output.
constexpr Feature kLeaf1[] = {
    {kEdx, 23, "HW_MMX"},  {kEdx, 25, "HW_SSE"},   {kEdx, 26, "HW_SSE2"},   {kEcx, 0, "HW_SSE3"},
    {kEcx, 9, "HW_SSSE3"}, {kEcx, 19, "HW_SSE41"}, {kEcx, 20, "HW_SSE42"},  {kEcx, 25, "HW_AES"},
    {kEcx, 28, "HW_AVX"},  {kEcx, 12, "HW_FMA3"},  {kEcx, 30, "HW_RDRAND"},
};

constexpr Feature kLeaf7[] = {
    {kEbx, 5, "HW_AVX2"},
    {kEbx, 3, "HW_BMI1"},
    {kEbx, 8, "HW_BMI2"},
    {kEbx, 19, "HW_ADX"},
    {kEbx, 14, "HW_MPX"},
    {kEbx, 29, "HW_SHA"},
    {kEbx, 18, "HW_RDSEED"},
    {kEcx, 0, "HW_PREFETCHWT1"},
    {kEcx, 22, "HW_RDPID"},
    {kEbx, 16, "HW_AVX512_F"},
    {kEbx, 28, "HW_AVX512_CD"},
    {kEbx, 26, "HW_AVX512_PF"},
    {kEbx, 27, "HW_AVX512_ER"},
    {kEbx, 31, "HW_AVX512_VL"},
    {kEbx, 30, "HW_AVX512_BW"},
    {kEbx, 17, "HW_AVX512_DQ"},
    {kEbx, 21, "HW_AVX512_IFMA"},
    {kEcx, 1, "HW_AVX512_VBMI"},
    {kEcx, 14, "HW_AVX512_VPOPCNTDQ"},
    {kEdx, 2, "HW_AVX512_4FMAPS"},
    {kEdx, 3, "HW_AVX512_4VNNIW"},
    {kEcx, 11, "HW_AVX512_VNNI"},
    {kEcx, 6, "HW_AVX512_VBMI2"},
    {kEcx, 8, "HW_GFNI"},
    {kEcx, 9, "HW_VAES"},
    {kEcx, 10, "HW_AVX512_VPCLMUL"},
    {kEcx, 12, "HW_AVX512_BITALG"},
};

// Bits from subleaf 1 of leaf 7; they need a table of their own because Append reads one leaf and
// subleaf for a whole table.
constexpr Feature kLeaf7Sub1[] = {{kEax, 5, "HW_AVX512_BF16"}};

constexpr Feature kExtendedLeaf1[] = {
    {kEdx, 29, "HW_x64"},  {kEcx, 5, "HW_ABM"},  {kEcx, 6, "HW_SSE4a"},
    {kEcx, 16, "HW_FMA4"}, {kEcx, 11, "HW_XOP"},
};

// Adds the names of the set bits behind those already in the list, so successive calls build one
// combined list. When the leaf cannot be queried, the list stays as it was. The table's length is
// deduced from the array, which is why it has to be passed as an array and not as a pointer.
template <size_t N>
void Append(uint32_t leaf, uint32_t subleaf, const Feature (&table)[N],
            std::vector<std::string>& features) {
  platform::IdentificationLeaf registers;
  if (!platform::QueryProcessorIdentification(leaf, subleaf, registers))
    return;
  for (const Feature& feature : table) {
    if (Has(registers, feature))
      features.push_back(feature.name);
  }
}

// The translation state never changes while the process runs: asked once.
int32_t TranslationState() {
  // The preset 1 stands if the call does not set a value. GetSIMDDetails treats every state except
  // 2 as one where the processor can be queried.
  static const int32_t state = [] {
    int32_t value = 1;
    GetProcessTranslationState(value);
    return value;
  }();
  return state;
}

// The marker line is the installer's own message, so it goes through the
// installer-wide hook under the installer's component.
void LogMarkerLoading(nelvo::Logger* logger) {
  constexpr const char* kMessage = "Loading local file HWCheckMarker.trace...";
  // The hook is fetched once into a local, so the pointer tested is the one called. When it is
  // set, the logger passed in gets no copy of the line.
  if (NelvoLogCallback hook = GetLogCallback()) {
    hook(kLogInfo, "VIZA", "checkHardwareRequirements", "", "", "%s", kMessage);
    return;
  }
  nelvo::UtilityLog(logger, kLogInfo, kGroup, "%s", kMessage);
}

// Expands to code that uses a variable named logger, so each function using it needs one in scope.
// The first argument after the level is the format string.
#define HW_LOG(level, ...) nelvo::UtilityLog(logger, level, kGroup, __VA_ARGS__)

// Keys are set only after their lookup succeeded, so a reader finds a missing key, not an empty
// string. Text and name both depend on the version and are lost together without it, while the
// bitness is asked for independently.
Json::Value OperatingSystem(nelvo::Logger* logger) {
  Json::Value os(Json::objectValue);
  os["type"] = "mac";  // the compatibility scripts know the platform by this word
  OSVersion version;
  if (GetCurrentOSVersion(version)) {
    HW_LOG(kLogDebug, "HardwareUtils::FetchHardwareSummary | fetched current OS version");
    std::string text;
    if (GetOSVersionStringFromOSVersion(version, text) && !text.empty()) {
      os["version"] = text;
    } else {
      HW_LOG(kLogError,
             "In HardwareUtils::FetchHardwareSummary. GetOSVersionStringFromOSVersion API Failed");
    }
    std::string name;
    if (GetCurrentOSName(version, name) && !name.empty()) {
      os["name"] = name;
    } else {
      HW_LOG(kLogError, "In HardwareUtils::FetchHardwareSummary. GetCurrentOSName API Failed");
    }
  } else {
    HW_LOG(kLogError, "In HardwareUtils::FetchHardwareSummary. GetCurrentOSVersion API Failed");
  }
  int32_t bitness = 0;
  if (GetCurrentOSBitness(bitness)) {
    HW_LOG(kLogDebug, "HardwareUtils::FetchHardwareSummary | fetched OS bitness");
    // Stored as decimal text, so a bitness of 64 becomes "64".
    os["architecture"] = std::to_string(bitness);
  } else {
    HW_LOG(kLogError, "In HardwareUtils::FetchHardwareSummary. GetCurrentOSBitness API Failed");
  }
  return os;
}

void AddVolumes(Json::Value& summary, nelvo::Logger* logger) {
  std::map<std::string, std::string> freeSpace;
  if (!GetFreeSpaceOnHD(freeSpace) || freeSpace.empty()) {
    HW_LOG(kLogError, "In HardwareUtils::FetchHardwareSummary. GetFreeSpaceOnHD API Failed");
    return;
  }
  HW_LOG(kLogDebug, "HardwareUtils::FetchHardwareSummary | fetched free space on HD");
  std::string systemDrive;
  // Without the system drive's name no volume could be marked primary, so the whole list is
  // dropped.
  if (!GetSystemDrive(systemDrive)) {
    HW_LOG(kLogError, "In HardwareUtils::FetchHardwareSummary. GetSystemDrive API Failed");
    return;
  }
  HW_LOG(kLogDebug, "HardwareUtils::FetchHardwareSummary | fetched system drive");
  Json::Value volumes(Json::arrayValue);
  // The map is ordered by key, so the volumes appear sorted by name whatever order the system
  // reports.
  for (const auto& [name, free] : freeSpace) {
    Json::Value volume(Json::objectValue);
    // Containment, as the scripts expect: "System Data" of a drive "System" is
    // not primary, but every part of the system drive's name is.
    volume["isPrimary"] = systemDrive.find(name) != std::string::npos ? "true" : "false";
    volume["name"] = name;
    volume["freeSpaceInGB"] = free;
    volumes.append(volume);
  }
  summary["volumes"] = volumes;
}

void AddProcessor(Json::Value& summary, nelvo::Logger* logger) {
  std::map<std::string, std::string> details;
  GetCPUDetails(details);
  // GetCPUDetails returns true even when it found nothing, so the empty map is the sign of failure
  // here.
  if (details.empty()) {
    HW_LOG(kLogError, "In HardwareUtils::FetchHardwareSummary. GetCPUDetails API Failed");
    return;
  }
  HW_LOG(kLogDebug, "HardwareUtils::FetchHardwareSummary | fetched CPU details");
  Json::Value processor(Json::objectValue);
  for (const auto& [key, value] : details)
    processor[key] = value;
  std::vector<std::string> features;
  std::string vendor;
  // A failure here costs just the instruction set and vendor; the name, cores and frequency copied
  // above are still stored. State 2 succeeds with both results empty, which leaves both keys out.
  if (GetSIMDDetails(TranslationState(), features, vendor, logger)) {
    if (features.empty()) {
      HW_LOG(kLogDebug, "HardwareUtils::FetchHardwareSummary | Instruction set list is empty");
    } else {
      Json::Value list(Json::arrayValue);
      for (const std::string& feature : features)
        list.append(feature);
      processor["instructionSet"] = list;
    }
    if (!vendor.empty())
      processor["vendorName"] = vendor;
    HW_LOG(kLogDebug, "HardwareUtils::FetchHardwareSummary | fetched HW SIMD details");
  } else {
    HW_LOG(kLogError, "In HardwareUtils::FetchHardwareSummary.  HW SIMD details API Failed");
  }
  summary["processor"] = processor;
}

void AddGraphics(Json::Value& summary, nelvo::Logger* logger) {
  std::vector<std::map<std::string, std::string>> entries;
  std::string openGLVersion;
  if (!GetGPUDetails(entries, openGLVersion)) {
    HW_LOG(kLogError, "In HardwareUtils::FetchHardwareSummary. GetGPUDetails API Failed");
    return;
  }
  HW_LOG(kLogDebug, "HardwareUtils::FetchHardwareSummary | fetched GPU details");
  // GetGPUDetails reports "0" when no renderer gave a higher version, so the key is then present
  // with "0".
  if (!openGLVersion.empty())
    summary["openGLVersion"] = openGLVersion;
  Json::Value displays(Json::arrayValue);
  for (const auto& entry : entries) {
    if (entry.empty())
      continue;
    Json::Value display(Json::objectValue);
    for (const auto& [key, value] : entry)
      display[key] = value;
    displays.append(display);
  }
  if (!displays.empty())
    summary["displays"] = displays;
}

void AddDesktopClientVersion(Json::Value& summary, nelvo::Logger* logger) {
  std::string bundle;
  // AppendPathComponent extends the path in place, so the order of these conditions matters:
  // folder, then bundle, then the existence check on the full path. A missing client is an
  // ordinary case and is not logged.
  if (!NelvoUtils::GetKnownFolderPath(kFamilyUtilitiesFolder, bundle) ||
      !AppendPathComponent(bundle, "TVD/Vandry.app") ||
      !NelvoUtils::FileUtils::PathExists(bundle)) {
    return;
  }
  std::string version;
  if (NelvoUtils::FileUtils::GetBundleShortVersion(bundle, version)) {
    HW_LOG(kLogDebug, "HardwareUtils::FetchHardwareSummary | fetched TVD path");
    summary["tvdVersion"] = version;
  }
}

// The summary's folder in the user's log folder, made (0700, for the user who
// owns the home) when missing. Nobody else may write there: the marker file
// in it replaces the whole summary.
bool MakeSummaryFolder(const std::string& folder) {
  if (NelvoUtils::FileUtils::PathExists(folder))
    return true;
  std::optional<platform::UserAccount> owner = platform::FolderOwner();
  // Without a known owner there is no account to create the folder for, and the summary file is
  // then not written.
  return owner && platform::MakeFoldersInHome(*owner, folder, 0700);
}

// Saving is best effort: failures are logged and not reported to the caller, which still hands out
// the summary. An empty folder is what SummaryFolder gives when the log folder cannot be had.
void WriteSummaryFile(const std::string& folder, const std::string& summary,
                      nelvo::Logger* logger) {
  if (folder.empty() || !MakeSummaryFolder(folder)) {
    HW_LOG(kLogError,
           "In HardwareUtils::FetchHardwareSummary. Failed to create directory at path %s",
           folder.c_str());
    return;
  }
  std::string file = folder;
  AppendPathComponent(file, kSummaryFile);
  if (!NelvoUtils::CreateFileWithContentAtPath(file, summary, true)) {
    HW_LOG(kLogError,
           "In HardwareUtils::FetchHardwareSummary. CreateFileWithContentAtPath API Failed");
  }
}

// Known folder 41 + "Vandry" + "TVD"; empty when the log folder cannot be had.
std::string SummaryFolder() {
  std::string folder;
  if (!NelvoUtils::GetKnownFolderPath(kUserLogsFolder, folder) ||
      !AppendPathComponent(folder, "Vandry") || !AppendPathComponent(folder, "TVD")) {
    return {};
  }
  return folder;
}

}  // namespace

// An empty path brings back the platform's default. The change applies from the next graphics
// query; one that has already copied the path keeps its own.
void SetRendererProbePath(std::string path) {
  std::lock_guard<std::mutex> lock(g_probeMutex);
  g_probePath = std::move(path);
}

// Volumes with unknown free space are skipped, so the result can be true with nothing added;
// AddVolumes therefore checks for an empty map as well. Two volumes of the same name share one
// entry, and the later one wins.
bool GetFreeSpaceOnHD(std::map<std::string, std::string>& freeSpace) {
  std::vector<platform::MountedVolume> volumes = platform::MountedVolumes();
  if (volumes.empty())
    return false;
  for (const platform::MountedVolume& volume : volumes) {
    if (!volume.freeBytes)
      continue;
    // Decimal gigabytes, unlike the binary units used for memory: 499,963,170,816 bytes become
    // "499.96".
    float gigabytes = static_cast<float>(static_cast<double>(*volume.freeBytes) / 1e9);
    freeSpace[volume.name] = Format("%.2lf", gigabytes);
  }
  return true;
}

bool GetSystemDrive(std::string& name) {
  name = platform::SystemVolumeName();
  return !name.empty();
}

bool GetMachineRAM(std::string& ram) {
  std::optional<uint64_t> bytes = platform::PhysicalMemoryBytes();
  if (!bytes)
    return false;
  // Whole units of 2^30 bytes, rounded down: 17,179,869,184 bytes give "16".
  ram = std::to_string(*bytes >> 30);
  return true;
}

// Each fact is optional and simply adds no key when unknown. The return value says nothing about
// how many were found, so callers have to look at the map.
bool GetCPUDetails(std::map<std::string, std::string>& details) {
  platform::ProcessorFacts facts = platform::ReadProcessorFacts();
  if (!facts.name.empty())
    details["name"] = facts.name;
  if (facts.physicalCores)
    details["numberOfCores"] = std::to_string(*facts.physicalCores);
  if (facts.frequencyHz)
    details["frequencyInGHz"] = Format("%.2lf", static_cast<double>(*facts.frequencyHz) / 1e9);
  return true;
}

// Reads the vendor and the highest leaf numbers first, then queries just the feature leaves those
// numbers cover. Names are appended to the caller's list, which is not cleared. True with an empty
// list is possible and means that no listed bit was set or that the state was 2.
bool GetSIMDDetails(int32_t translationState, std::vector<std::string>& features,
                    std::string& vendor, nelvo::Logger* logger) {
  if (translationState == 2) {
    HW_LOG(kLogInfo, " Fetching SIMD instructions for Arm Architecture is not supported");
    return true;
  }
  HW_LOG(kLogInfo, "Detecting CPU SIMD instructions for Non Arm Architecture");
  platform::IdentificationLeaf leaf0, extended;
  if (!platform::QueryProcessorIdentification(0, 0, leaf0))
    return false;
  char text[12];
  // The 12 vendor characters lie in ebx, edx, ecx, in that order and lowest byte first. An ebx of
  // 0x64636261 gives "abcd" as the first four.
  for (int i = 0; i < 4; ++i) {
    text[i] = static_cast<char>(leaf0.ebx >> (8 * i));
    text[4 + i] = static_cast<char>(leaf0.edx >> (8 * i));
    text[8 + i] = static_cast<char>(leaf0.ecx >> (8 * i));
  }
  // The array has no terminating zero, so the length has to be given.
  vendor.assign(text, sizeof text);
  const uint32_t highestBasic = leaf0.eax;
  platform::QueryProcessorIdentification(0x80000000u, 0, extended);
  // Extended leaves count from 0x80000000, and eax of that first one holds the highest number
  // available, as eax of leaf 0 does for the basic range.
  const uint32_t highestExtended = extended.eax;

  // The range is checked before each query because a processor may answer an unsupported leaf with
  // data from another one, and those bits would then be read as features.
  if (highestBasic >= 1)
    Append(1, 0, kLeaf1, features);
  if (highestBasic >= 7) {
    Append(7, 0, kLeaf7, features);
    Append(7, 1, kLeaf7Sub1, features);
  }
  if (highestExtended >= 0x80000001u)
    Append(0x80000001u, 0, kExtendedLeaf1, features);
  // False when neither range reaches a leaf with feature bits. The vendor has been filled in by
  // then all the same.
  return highestBasic >= 1 || highestExtended >= 0x80000001u;
}

// Appends one entry per connected display, or a single entry for an adapter without displays. The
// OpenGL version is settled before the adapters are read, so it is set even when the result is
// false.
bool GetGPUDetails(std::vector<std::map<std::string, std::string>>& displays,
                   std::string& openGLVersion) {
  openGLVersion = "0";
  long highest = 0;
  for (const platform::OpenGLRenderer& renderer :
       platform::QueryOpenGLRenderers(RendererProbePath(), kRendererProbeLimit)) {
    // The highest major version among all renderers counts: majors 2 and 4 give "4".
    highest = std::max(highest, renderer.majorVersion);
  }
  openGLVersion = std::to_string(highest);
  std::vector<platform::GraphicsAdapter> adapters = platform::GraphicsAdapters();
  if (adapters.empty())
    return false;
  for (const platform::GraphicsAdapter& adapter : adapters) {
    std::map<std::string, std::string> entry;
    if (!adapter.model.empty())
      entry["gpuModelName"] = adapter.model;
    // Units of 2^20 bytes, rounded down: 8,589,934,592 bytes give "8192".
    if (adapter.vramBytes)
      entry["vRAMInMB"] = std::to_string(*adapter.vramBytes >> 20);
    // These defaults belong to a fresh entry for each adapter, so nothing carries over from one
    // adapter to the next.
    entry["widthInPixels"] = "0";
    entry["heightInPixels"] = "0";
    entry["isPrimary"] = "false";
    if (adapter.displays.empty()) {
      displays.push_back(entry);
      continue;
    }
    // The entry carries over from one display to the next: a display without a
    // mode or main flag of its own repeats the earlier one's, as the scripts
    // have always been given it.
    for (const platform::ConnectedDisplay& display : adapter.displays) {
      if (display.primary)
        entry["isPrimary"] = "true";
      // Width and height are replaced together or not at all, so an entry does not mix the sizes
      // of two displays.
      if (!display.width.empty() && !display.height.empty()) {
        entry["widthInPixels"] = display.width;
        entry["heightInPixels"] = display.height;
      }
      // The vector stores a copy, so changes made for the next display do not reach entries
      // already added.
      displays.push_back(entry);
    }
  }
  return true;
}

// Returns false only when an exception gets as far as the outer handler. Sections that are
// missing, or a file that cannot be written, still count as success.
bool FetchHardwareSummary(HardwareSummary& summary, nelvo::Logger* logger) {
  try {
    HW_LOG(kLogInfo, "Inside HardwareUtils::FetchHardwareSummary");
    const std::string folder = SummaryFolder();

    std::string marker = folder;
    bool isFolder = false;
    if (!folder.empty() && AppendPathComponent(marker, kMarkerFile) &&
        NelvoUtils::FileUtils::PathExistsIsDirectory(marker, isFolder)) {
      LogMarkerLoading(logger);
      std::string content;
      // A marker that exists but cannot be read does not end the fetch; collection goes on as if
      // there were none. Content that was read is returned without being parsed, and the summary
      // file is left alone.
      if (NelvoUtils::FileUtils::ReadFileContents(marker, content)) {
        summary = content;
        return true;
      }
    }

    Json::Value root(Json::objectValue);
    root["os"] = OperatingSystem(logger);
    // The inner handler keeps what was gathered before an exception and skips the steps after it.
    // If AddProcessor throws, the system, volumes and memory remain, while graphics and the client
    // version are left out.
    try {
      AddVolumes(root, logger);
      std::string ram;
      if (GetMachineRAM(ram) && !ram.empty()) {
        HW_LOG(kLogDebug, "HardwareUtils::FetchHardwareSummary | fetched machine RAM");
        root["ramInGB"] = ram;
      } else {
        HW_LOG(kLogError, "In HardwareUtils::FetchHardwareSummary. GetMachineRAM API Failed");
      }
      AddProcessor(root, logger);
      root["dpiRatio"] = Format("%f", platform::ScreenScaleFactor());
      HW_LOG(kLogDebug, "HardwareUtils::FetchHardwareSummary | fetched machine DPI");
      AddGraphics(root, logger);
      AddDesktopClientVersion(root, logger);
    } catch (...) {
      HW_LOG(kLogError,
             "In HardwareUtils::FetchHardwareSummary. Exception in fetching additional summary.");
    }
    // An exception before the scale was read leaves this key unset, so "1.000000" is filled in and
    // the summary has it in either case.
    if (!root.isMember("dpiRatio"))
      root["dpiRatio"] = Format("%f", 1.0);

    // The caller's string is set before the file is written, so a failed write that is merely
    // logged does not affect the result.
    summary = JsonUtils::WriteCompact(root);
    WriteSummaryFile(folder, summary, logger);
    return true;
  } catch (...) {
    HW_LOG(kLogError, "In HardwareUtils::FetchHardwareSummary. Exception in fetching summary.");
    return false;
  }
}

}  // namespace HardwareUtils
