#pragma once

#include <cstddef>
#include <string>

namespace StringUtils {

// Inflates gzip-wrapped data (zlib-wrapped or raw deflate data is refused).
// True only when inflation reaches the end of the stream; a stream that breaks
// off is a failure, and so is one that would inflate to more than `maxOutput`
// bytes (it stops there: a small input may stand for any size). An empty input
// gives an empty output and true. `out` is cleared first.
bool GzipInflate(const std::string& input, std::string& out, size_t maxOutput);

}  // namespace StringUtils
