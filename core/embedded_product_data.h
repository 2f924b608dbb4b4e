#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The product an installer was downloaded for travels inside the disk image it
// is started from: base64 JSON under the key "ProductDetails" of the image's
// property list, which the image's UDIF trailer locates.

inline constexpr size_t kUdifTrailerSize = 512;
// No real image's property list comes near this; a larger claim is refused
// rather than read into memory.
inline constexpr uint64_t kMaxImagePropertyListBytes = 16u << 20;

// The fields of the 512-byte trailer that ends a UDIF disk image.
struct UdifTrailer {
  bool hasSignature = false;        // begins with "koly"
  uint64_t propertyListOffset = 0;  // from the start of the file
  uint64_t propertyListLength = 0;
};

// The trailer of the open file of `fileSize` bytes; none when the file is
// shorter than a trailer or cannot be read.
std::optional<UdifTrailer> readUdifTrailer(int fd, uint64_t fileSize);

// Finds the disk image the running bundle comes from: the first volume of the
// mount table (the system volume or a file system mounted whole from a block
// device) holding, at its top, an item with the bundle's name and contents. The
// elevated child passes `sourcePath`, the folder its parent's bundle lies in,
// which then replaces the bundle's own folder. True when that volume is
// removable (a loop device backed by a regular file): `dmgPath` is then the
// backing file and `volumePath` the volume's mount point. `dmgPath` is empty
// whenever the result is false.
bool getSelfDmgPath(const std::string& sourcePath, std::string& dmgPath, std::string& volumePath);

// The base64 text stored under "ProductDetails" in the property list of the
// image at `imagePath`, read as bytes (the image is opened read-only). False
// when the file is no regular file, its trailer places the property list
// outside the file or beyond kMaxImagePropertyListBytes, or the key or its
// string is missing.
bool readProductDetailsFromImage(const std::string& imagePath, std::string& payload);

// getSelfDmgPath, then readProductDetailsFromImage of the image found.
bool readProductDetailsFromDmg(const std::string& sourcePath, std::string& dmgPath,
                               std::string& volumePath, std::string& payload);

// The embedded JSON text, exactly as embedded: the payload decoded from base64.
// False when there is no payload or it does not decode; true with an empty text
// when it decodes to nothing.
bool getEmbeddedJsonData(const std::string& sourcePath, std::string& dmgPath,
                         std::string& volumePath, std::string& json);
