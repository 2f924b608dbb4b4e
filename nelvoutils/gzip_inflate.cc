#include "nelvoutils/gzip_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace StringUtils {

bool GzipInflate(const std::string& input, std::string& out, size_t maxOutput) {
  if (input.empty()) {
    out = input;
    return true;
  }
  out.clear();
  // One buffer, first as large as the input and then grown by half the
  // input's size whenever it is full.
  const size_t growth = std::max<size_t>(1, input.size() / 2);
  std::string buffer(std::min(input.size(), maxOutput), '\0');
  size_t produced = 0;

  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK)  // gzip wrapping only
    return false;
  size_t consumed = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    if (produced == buffer.size()) {
      if (produced == maxOutput) {
        // Full at the limit: the stream may still end here (with no more output), but
        // any further byte is too many.
        char probe = 0;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
        stream.avail_in = static_cast<uInt>(std::min<size_t>(input.size() - consumed, UINT_MAX));
        stream.next_out = reinterpret_cast<Bytef*>(&probe);
        stream.avail_out = 1;
        status = inflate(&stream, Z_SYNC_FLUSH);
        if (stream.avail_out == 0 || status != Z_STREAM_END)
          status = Z_BUF_ERROR;
        break;
      }
      buffer.resize(std::min(buffer.size() + growth, maxOutput));
    }
    // zlib counts in 32-bit words; larger inputs are fed in slices.
    const size_t inSlice = std::min<size_t>(input.size() - consumed, UINT_MAX);
    const size_t outSlice = std::min<size_t>(buffer.size() - produced, UINT_MAX);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
    stream.avail_in = static_cast<uInt>(inSlice);
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data() + produced);
    stream.avail_out = static_cast<uInt>(outSlice);
    status = inflate(&stream, Z_SYNC_FLUSH);
    consumed += inSlice - stream.avail_in;
    produced += outSlice - stream.avail_out;
  }
  const bool ended = inflateEnd(&stream) == Z_OK && status == Z_STREAM_END;
  if (!ended)
    return false;
  buffer.resize(produced);
  out = std::move(buffer);
  return true;
}

}  // namespace StringUtils
