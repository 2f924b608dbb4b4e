#include "pdm/lzma2_entry_decoder.h"

#include <cstdlib>

namespace talvo {
namespace PackageDownloadManager {

bool Lzma2EntryDecoder::initDecoder(uint8_t property, uint8_t* output, size_t outputSize) {
  freeDecoder();
  if (output == nullptr || outputSize == 0)
    return false;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, &property, 1) != LZMA_OK)
    return false;
  auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
  // The stream never looks back further than what it has produced, so the
  // dictionary need not outgrow the output; a property byte of 40 would
  // otherwise ask for 4 GiB.
  if (options->dict_size > outputSize)
    options->dict_size =
        outputSize < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : static_cast<uint32_t>(outputSize);
  lzma_ret made = lzma_raw_decoder(&stream_, filters);
  std::free(options);
  if (made != LZMA_OK) {
    lzma_end(&stream_);
    return false;
  }
  initialised_ = true;
  finished_ = false;
  output_ = output;
  outputSize_ = outputSize;
  decoded_ = 0;
  return true;
}

bool Lzma2EntryDecoder::decodeChunk(const uint8_t* input, size_t length) {
  if (!initialised_ || (length > 0 && input == nullptr))
    return false;
  if (finished_)
    return length == 0;
  stream_.next_in = input;
  stream_.avail_in = length;
  while (true) {
    stream_.next_out = output_ + decoded_;
    stream_.avail_out = outputSize_ - decoded_;
    size_t inBefore = stream_.avail_in;
    size_t outBefore = stream_.avail_out;
    lzma_ret result = lzma_code(&stream_, LZMA_RUN);
    decoded_ += outBefore - stream_.avail_out;
    if (result == LZMA_STREAM_END) {
      finished_ = true;
      return stream_.avail_in == 0;
    }
    if (result != LZMA_OK)
      return false;
    if (stream_.avail_in == 0)
      return true;
    // Input is left: either the output is full (the entry is larger than it
    // said) or the decoder is stuck. Both end the entry rather than spin.
    if (stream_.avail_out == 0 || (stream_.avail_in == inBefore && stream_.avail_out == outBefore))
      return false;
  }
}

void Lzma2EntryDecoder::freeDecoder() {
  if (initialised_)
    lzma_end(&stream_);
  stream_ = LZMA_STREAM_INIT;
  initialised_ = false;
  finished_ = false;
  output_ = nullptr;
  outputSize_ = 0;
  decoded_ = 0;
}

}  // namespace PackageDownloadManager
}  // namespace talvo
