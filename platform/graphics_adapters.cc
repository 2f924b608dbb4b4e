/*
 * Builds the list of graphics cards from one listing of the DRM folder: names of the form card<N>
 * become adapters, and names that begin with a card's name and a dash become its connectors. Small
 * text files below each entry supply ids, memory, boot flag, connection status and modes. Missing
 * or unreadable facts leave their fields at the defaults instead of failing the whole list. The
 * primary display is chosen last, once the boot flag of every card is known.
 */
#include "platform/graphics_adapters.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/host_root.h"
#include "platform/kernel_file.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string FirstLine(const std::string& path) {
  return ReadFirstLine(path).value_or("");
}

// "0x10de" as the lower-case four hex digits "10de".
std::string PciId(const std::string& path) {
  std::string text = FirstLine(path);
  // The prefix goes before the length test, and the lower case is needed because the list is
  // compared byte by byte: "0x3E9B" becomes "3e9b". Anything but four hex digits gives an empty
  // id, which stops the lookup.
  if (text.rfind("0x", 0) == 0)
    text.erase(0, 2);
  text = AsciiLower(text);
  return text.size() == 4 && text.find_first_not_of(kLowerHexDigits) == std::string::npos
             ? text
             : std::string();
}

// The device's name in the PCI id list: vendor lines start in the first
// column, their devices follow indented by one tab.
std::string PciDeviceName(const std::string& vendor, const std::string& device) {
  if (vendor.empty() || device.empty())
    return {};
  for (const char* list : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(UnderRoot(list));
    if (!in)
      continue;
    std::string line;
    bool inVendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#')
        continue;
      if (line[0] != '\t') {
        // Each line in the first column opens or closes the wanted vendor's section. The blank
        // after the fourth digit keeps longer words that begin with the same characters from
        // matching.
        inVendor = line.compare(0, 4, vendor) == 0 && line.size() > 4 && line[4] == ' ';
        continue;
      }
      // A second tab marks a subsystem line, which belongs to the device above it. In "\t7340
      // Navi 14" the id fills positions 1 to 4, the blanks 5 and 6, and the name starts at 7,
      // hence a size above 7.
      if (inVendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device) == 0 &&
          line[5] == ' ') {
        size_t start = line.find_first_not_of(' ', 5);
        return start == std::string::npos ? std::string() : line.substr(start);
      }
    }
    // The first list that opens decides; a device it lacks is not looked up in the second.
    return {};
  }
  return {};
}

bool IsCardName(const std::string& name) {
  // Connectors such as "card0-DP-1" fail the digit test, and a bare "card" fails the size test.
  return name.size() > 4 && name.compare(0, 4, "card") == 0 &&
         name.find_first_not_of("0123456789", 4) == std::string::npos;
}

}  // namespace

bool ParseModeLine(const std::string& line, std::string& width, std::string& height) {
  size_t x = line.find('x');
  if (x == std::string::npos || x == 0)
    return false;
  // In "1920x1080i" the x is at 4 and the first non-digit after it at 9, so the height is the 9 -
  // 4 - 1 = 4 characters "1080". Whatever follows the height is ignored.
  size_t end = line.find_first_not_of("0123456789", x + 1);
  std::string w = line.substr(0, x);
  std::string h = line.substr(x + 1, end == std::string::npos ? end : end - x - 1);
  if (h.empty() || w.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // The results are written only after both parts passed, so a refused line leaves the caller's
  // texts as they were.
  width = w;
  height = h;
  return true;
}

std::vector<GraphicsAdapter> GraphicsAdapters() {
  const fs::path drm = UnderRoot("/sys/class/drm");
  std::vector<std::string> names;
  std::error_code error;
  // With the error code given, a folder that cannot be opened yields no entries, and the result is
  // an empty list.
  for (const auto& entry : fs::directory_iterator(drm, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> cards;
  std::copy_if(names.begin(), names.end(), std::back_inserter(cards), IsCardName);
  std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
    // Without leading zeros a shorter name has the smaller number; plain byte order would put
    // card10 before card2.
    return a.size() != b.size() ? a.size() < b.size() : a < b;  // card2 before card10
  });

  std::vector<GraphicsAdapter> adapters;
  for (const std::string& name : cards) {
    GraphicsAdapter adapter;
    adapter.card = name;
    const std::string device = (drm / name / "device").string();
    adapter.model = PciDeviceName(PciId(device + "/vendor"), PciId(device + "/device"));
    std::string vram = FirstLine(device + "/mem_info_vram_total");
    uint64_t bytes = 0;
    // Without the file the text is empty, no digit is read and the field stays unset; a figure of
    // 0 counts as not reported too.
    if (auto [end, ec] = std::from_chars(vram.data(), vram.data() + vram.size(), bytes);
        ec == std::errc() && end != vram.data() && bytes > 0) {
      adapter.vramBytes = bytes;
    }
    adapter.bootDevice = FirstLine(device + "/boot_vga") == "1";
    for (const std::string& connector : names) {
      // The dash keeps card1 from claiming "card10-DP-1". As `names` is sorted, the displays come
      // in name order, on which the choice of the primary one depends.
      if (connector.rfind(name + "-", 0) != 0)
        continue;
      const std::string folder = (drm / connector).string();
      if (FirstLine(folder + "/status") != "connected")
        continue;
      ConnectedDisplay display;
      display.connector = connector;
      // The result can be ignored: a connector without a usable first mode keeps an empty width
      // and height.
      ParseModeLine(FirstLine(folder + "/modes"), display.width, display.height);
      adapter.displays.push_back(std::move(display));
    }
    adapters.push_back(std::move(adapter));
  }

  // The boot device's first display is the primary one; without a boot device,
  // the first device's.
  auto boot = std::find_if(adapters.begin(), adapters.end(),
                           [](const GraphicsAdapter& a) { return a.bootDevice; });
  if (boot == adapters.end())
    boot = adapters.begin();
  // With no cards, begin equals end, so this test also covers the empty list. When the chosen card
  // has no display, none is marked primary, even if another card has one.
  if (boot != adapters.end() && !boot->displays.empty())
    boot->displays.front().primary = true;
  return adapters;
}

}  // namespace platform
