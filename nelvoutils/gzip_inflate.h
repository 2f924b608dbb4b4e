#pragma once

#include <string>

namespace StringUtils {

// Inflates gzip-wrapped data (zlib-wrapped or raw deflate data is refused).
// True only when inflation reaches the end of the stream; a stream that breaks
// off is a failure. An empty input gives an empty output and true. `out` is
// cleared first.
bool GzipInflate(const std::string& input, std::string& out);

}  // namespace StringUtils
