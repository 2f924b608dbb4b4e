#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nelvo {
class Logger;
}

namespace StringUtils {

// Appends the base64 form (standard alphabet, "=" padding) of the bytes to
// `out`, which is not cleared first. False for a null buffer or length 0.
bool utilEncodeDataInBase64(const uint8_t* data, size_t length, std::string& out,
                            nelvo::Logger* logger = nullptr);

// Decodes leniently: reads up to the first zero byte (never beyond `length`),
// skips every byte that is neither "+", "/" nor in "0".."z", and counts the
// characters of that range outside the alphabet as 0. Fails when the collected
// characters are not whole groups of four or a group is padded wrongly. On
// success `outLength` is the byte count and, when above 0, `out` holds a new
// buffer with the bytes; on failure both are untouched.
bool utilDecodeBase64Data(const char* text, size_t length, std::unique_ptr<uint8_t[]>& out,
                          size_t& outLength, nelvo::Logger* logger = nullptr);

}  // namespace StringUtils
