#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "download/dle_errors.h"
#include "download/dle_file_handler.h"

namespace dle {

// The resume meta file beside a partial download ("<partial>.kozd"):
//
//   offset 0             "Talvo_Download_001" and a line feed (the marker line)
//   18 + 21 * i          slot i: the bytes of segment i in the partial file,
//                        "%20lu" and a line feed; slot 0 overwrites the marker's
//                        line feed
//   39 + 21 * q          "<headers>", "@START@" key "{|}" value "@END@" for
//                        each pair in key order, "</headers>", end of file
//
// with q = bytes to download / segment size (rounded down). Bytes never
// written read as zero, and a slot whose first byte is zero counts as 0.
//
// The file is made whole (marker line and header block) aside and moved into
// place, so it never exists half-written; after that each slot is one write
// of 21 bytes at its own place.
class KOZDFileManager {
 public:
  static constexpr const char* kMarker = "Talvo_Download_001";
  static constexpr uint64_t kMarkerLength = 18;
  static constexpr uint64_t kSlotLength = 21;

  KOZDFileManager() = default;
  ~KOZDFileManager() { close(); }
  KOZDFileManager(const KOZDFileManager&) = delete;
  KOZDFileManager& operator=(const KOZDFileManager&) = delete;

  // Opens an existing meta file; true at once when already open.
  bool open(const std::string& path);
  void close();
  bool isOpen() const { return isOpen_; }

  // Makes the meta file at `path` with its marker line and header block
  // behind `q` slots, replacing any file there, and opens it.
  bool create(const std::string& path, const std::map<std::string, std::string>& headers,
              uint64_t q);

  // Whether the file starts with the marker.
  bool isValid();

  // Parses the header block into `headers` (pairs found are set, others kept).
  bool readHeaders(std::map<std::string, std::string>& headers);

  bool writeSegmentBytes(uint64_t i, uint64_t bytes);
  bool readSegmentBytes(uint64_t i, uint64_t& bytes);

  // Closes the manager and deletes the file (a missing file counts as deleted).
  bool deleteMetaFile();

  // Deletes the file and makes it anew as `create` does, at the kept path.
  bool recreate(const std::map<std::string, std::string>& headers, uint64_t q);

  const DLEErrorReport& lastError() const { return lastError_; }
  const std::string& path() const { return path_; }

  // The header block's text.
  static std::string headerBlock(const std::map<std::string, std::string>& headers);

 private:
  // The meta file's text, written into the new file open at `fd` before it is
  // moved into place: the marker line at 0, and the header block behind `q`
  // slots. False (errno set) when a write fails.
  static bool writeKOZDMetaInfoString(int fd);
  static bool writeKOZDMetaInfoString(int fd, const std::map<std::string, std::string>& headers,
                                      uint64_t q);

  bool isOpen_ = false;
  DLEFileHandler file_;
  std::string path_;
  DLEErrorReport lastError_;
};

}  // namespace dle
