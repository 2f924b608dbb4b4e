#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nelvoutils/logger.h"

namespace HardwareUtils {

// The hardware summary: one JSON text.
using HardwareSummary = std::string;

// The machine described as one compact JSON text with sorted keys and a final
// new line: "os", "volumes", "ramInGB", "processor", "dpiRatio",
// "openGLVersion", "displays" and "tvdVersion", every leaf a string. Keys whose
// source failed are left out ("os" and "dpiRatio" are always there). The text
// is also written to hardwareConfig.json in the user's Vandry/TVD log folder;
// a readable HWCheckMarker.trace there is returned instead, byte for byte,
// without collecting anything, so the folders are made 0700 for the user who
// owns the home, from the home's descriptor: nobody else may place a marker.
// False only when an unexpected exception ended the work. Safe from any
// thread.
bool FetchHardwareSummary(HardwareSummary& summary, nelvo::Logger* logger = nullptr);

// The collectors the summary is built from; each answers true on success.

// Volume name to free space in GB ("%.2lf", 10^9 bytes); false without volumes.
bool GetFreeSpaceOnHD(std::map<std::string, std::string>& freeSpace);
// The name of the volume holding "/".
bool GetSystemDrive(std::string& name);
// Whole 2^30-byte units of physical memory, decimal.
bool GetMachineRAM(std::string& ram);
// "name", "numberOfCores" and "frequencyInGHz", each only when read. Always true.
bool GetCPUDetails(std::map<std::string, std::string>& details);
// The processor's SIMD feature names in detection order and its 12-character
// vendor text. A translated process (state 2) gets neither; processors
// without the identification instruction give false.
bool GetSIMDDetails(int32_t translationState, std::vector<std::string>& features,
                    std::string& vendor, nelvo::Logger* logger = nullptr);
// One entry per display of each graphics device (one per device that drives
// none) and the highest OpenGL major version of the machine's renderers, "0"
// when they cannot be asked. False without graphics devices.
bool GetGPUDetails(std::vector<std::map<std::string, std::string>>& displays,
                   std::string& openGLVersion);

// The renderer probe program that finds the OpenGL renderers; empty (the
// default) means the one installed beside the executable.
void SetRendererProbePath(std::string path);

}  // namespace HardwareUtils
