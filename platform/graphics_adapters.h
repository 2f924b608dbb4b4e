#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ConnectedDisplay {
  std::string connector;  // "card0-HDMI-A-1"
  bool primary = false;   // the first display of the boot graphics device
  // The preferred mode (the first of the connector's modes); empty when it has none.
  std::string width;
  std::string height;
};

struct GraphicsAdapter {
  std::string card;                   // "card0"
  std::string model;                  // from the PCI id list; empty when unknown
  std::optional<uint64_t> vramBytes;  // where the driver reports it
  bool bootDevice = false;
  std::vector<ConnectedDisplay> displays;  // connected connectors, by name
};

// The graphics devices of /sys/class/drm (card<N>, by number) with their
// connected displays, read under the system root. A device's model is looked
// up by its PCI vendor and device ids in the PCI id list (/usr/share/misc/
// pci.ids or /usr/share/hwdata/pci.ids) when one is installed. Safe from any
// thread.
std::vector<GraphicsAdapter> GraphicsAdapters();

// "2560x1600" or "1920x1080i" of a mode line as width and height; false when
// the line is not a mode.
bool ParseModeLine(const std::string& line, std::string& width, std::string& height);

}  // namespace platform
