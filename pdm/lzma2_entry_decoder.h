#pragma once

#include <cstddef>
#include <cstdint>

#include <lzma.h>

namespace talvo {
namespace PackageDownloadManager {

// Decodes one LZMA2-coded archive entry (a raw LZMA2 stream, no container)
// into a caller's buffer, chunk by chunk as the entry's data arrives.
class Lzma2EntryDecoder {
 public:
  Lzma2EntryDecoder() = default;
  ~Lzma2EntryDecoder() { freeDecoder(); }
  Lzma2EntryDecoder(const Lzma2EntryDecoder&) = delete;
  Lzma2EntryDecoder& operator=(const Lzma2EntryDecoder&) = delete;

  // `property` is the stream's dictionary-size byte (above 40 is invalid);
  // the decoded bytes go to `output`, which holds at most `outputSize`.
  bool initDecoder(uint8_t property, uint8_t* output, size_t outputSize);
  // Feeds one chunk. False on a decoder error, when the chunk moves the decoder
  // neither forward on its input nor on its output, when the output would
  // outgrow its buffer, or when data follows the end of the stream.
  bool decodeChunk(const uint8_t* input, size_t length);
  // The stream's end mark has been decoded.
  bool finished() const { return finished_; }
  size_t decodedCount() const { return decoded_; }
  void freeDecoder();

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool initialised_ = false;
  bool finished_ = false;
  uint8_t* output_ = nullptr;
  size_t outputSize_ = 0;
  size_t decoded_ = 0;
};

}  // namespace PackageDownloadManager
}  // namespace talvo
