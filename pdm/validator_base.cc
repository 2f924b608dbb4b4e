/*
 * Cuts a data file into fixed-size segments, digests them through OpenSSL, and either saves the
 * digests as an XML validation file or compares them with digests loaded from one. A factory reads
 * the algorithm name from such a file, builds the matching subclass and has it load the rest. The
 * base class owns the file reading, the XML and the comparison, while a subclass supplies only the
 * digest and its sizes. Writing and checking share the segment size, the last segment size and a
 * map from 0-based segment index to hex digest, so one of the two must be filled in before
 * segments can be checked.
 */
#include "pdm/validator_base.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdarg>
#include <memory>
#include <new>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"
#include "platform/text.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

using NelvoUtils::XMLNodeHandle;
using NelvoUtils::XMLParser;

// One read buffer for a file of `fileSize` bytes read in segments: never more
// than the file needs, so a huge segment size read from outside costs nothing.
// Null when it cannot be allocated.
std::unique_ptr<uint8_t[]> SegmentBuffer(uint32_t segmentSize, uint64_t fileSize,
                                         uint32_t& bufferSize) {
  // With a segment size of 4, a 10-byte file gets a 4-byte buffer and a 3-byte file gets 3 bytes.
  bufferSize = fileSize < segmentSize ? static_cast<uint32_t>(fileSize) : segmentSize;
  // An empty file still gets one byte, so that fread has room to report either end of file or data
  // that arrived since the size was taken.
  if (bufferSize == 0)
    bufferSize = 1;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bufferSize]);
}

// Returns 0 on failure as well as for an empty file. The buffer is then one byte, and with a
// larger segment size a second non-empty read is reported as growth.
uint64_t OpenFileSize(std::FILE* file) {
  struct stat facts {};
  if (fstat(fileno(file), &facts) != 0 || facts.st_size < 0)
    return 0;
  return static_cast<uint64_t>(facts.st_size);
}

// A read of one segment: `bufferSize` is the segment size unless the file is
// shorter, in which case a second non-empty read means the file grew.
size_t ReadSegment(std::FILE* file, uint8_t* buffer, uint32_t bufferSize, bool& grew,
                   uint32_t segmentSize, uint32_t index) {
  size_t got = std::fread(buffer, 1, bufferSize, file);
  // For a segment size of 4 and a file of 3 bytes at opening, the read at index 0 takes all 3. Any
  // byte obtained at index 1 must have been added afterwards, and the segment boundaries would no
  // longer be right.
  grew = got > 0 && bufferSize < segmentSize && index > 0;
  return got;
}

// Shared by both subclasses: the virtual calculateHash makes the raw digest and getHashValueInHex
// turns it into text. The output string is assigned last, so an early return leaves it as it was.
bool SignatureOf(const ValidatorBase& validator, const uint8_t* data, uint32_t length,
                 uint32_t digestLength, uint32_t textSize, std::string& signature) {
  uint8_t hash[EVP_MAX_MD_SIZE];
  uint64_t hashLength = 0;
  // The length check ties the digest to the caller's constants, for example 16 raw bytes to a
  // 33-character text buffer.
  if (!validator.calculateHash(data, length, hash, hashLength) || hashLength != digestLength)
    return false;
  std::vector<char> text(textSize);
  if (!validator.getHashValueInHex(hash, digestLength, text.data(), textSize))
    return false;
  signature.assign(text.data());
  return true;
}

bool Digest(const EVP_MD* kind, const uint8_t* data, uint32_t length, uint8_t* hash,
            uint64_t& hashLength) {
  unsigned int written = 0;
  static const uint8_t kNothing = 0;
  // Null data with length 0 is replaced by a valid pointer and gives the digest of empty input.
  if (EVP_Digest(data ? data : &kNothing, length, hash, &written, kind, nullptr) != 1)
    return false;
  hashLength = written;
  return true;
}

}  // namespace

ValidatorBase::ValidatorBase(int32_t type) : type_(type) {}

ValidatorBase::~ValidatorBase() {
  closeDataFile();
}

void ValidatorBase::log(int level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  nelvo::UtilityLogV(logger_, level, "Validator", format, args);
  va_end(args);
}

void ValidatorBase::closeDataFile() {
  if (dataFile_ != nullptr)
    std::fclose(dataFile_);
  // Clearing the pointer makes a repeated call harmless, as when the destructor runs after a
  // method has already closed the file.
  dataFile_ = nullptr;
}

bool ValidatorBase::createSignatureFile(const std::string& dataPath,
                                        const std::string& validationPath, uint32_t segmentSize) {
  dataFile_ = std::fopen(dataPath.c_str(), "rb");
  if (dataFile_ == nullptr) {
    log(nelvo::kLogError, "Data file could not be opened at path %s", dataPath.c_str());
    return false;
  }
  // A zero size could never be loaded again, since initialize refuses it.
  if (segmentSize == 0) {
    closeDataFile();
    return false;
  }
  segmentSize_ = segmentSize;
  uint32_t bufferSize = 0;
  std::unique_ptr<uint8_t[]> buffer =
      SegmentBuffer(segmentSize, OpenFileSize(dataFile_), bufferSize);
  if (!buffer) {
    log(nelvo::kLogError, "Failed to allocate a segment buffer of %u bytes", bufferSize);
    closeDataFile();
    return false;
  }
  bool result = true;
  uint32_t index = 0;
  bool grew = false;
  std::string signature;
  // Indexes start at 0 and rise by one per read. An empty file runs no iteration.
  for (size_t got = ReadSegment(dataFile_, buffer.get(), bufferSize, grew, segmentSize, index);
       got > 0; got = ReadSegment(dataFile_, buffer.get(), bufferSize, grew, segmentSize, index)) {
    if (grew) {
      log(nelvo::kLogError, "Data file %s changed while it was read", dataPath.c_str());
      result = false;
      break;
    }
    // Overwritten on each pass, so the value left at the end is the tail: 10 bytes in segments of
    // 4 give 4, 4, then 2.
    lastSegmentSize_ = static_cast<uint32_t>(got);
    // A failed digest does not stop the loop, but the cleared result keeps the validation file
    // from being written.
    if (!getSignatureStringOfData(buffer.get(), static_cast<uint32_t>(got), signature))
      result = false;
    segmentDigests_[index] = signature;
    ++index;
  }
  // fread ends the loop in the same way for an error and for end of file. Only ferror tells them
  // apart, and it has to be asked before the file is closed.
  if (std::ferror(dataFile_)) {
    log(nelvo::kLogError, "Data file could not be read at path %s", dataPath.c_str());
    result = false;
  }
  if (result)
    result = writeValidationXml(validationPath);
  closeDataFile();
  return result;
}

// Works purely from the fields, so the sizes and the digest map must be filled in first, as
// createSignatureFile does.
bool ValidatorBase::writeValidationXml(const std::string& validationPath) {
  XMLParser parser;
  parser.setLogger(logger_);
  XMLNodeHandle root = nullptr;
  if (!parser.initWithXMLString("<validationInfo/>") || !parser.getRootNode(root))
    return false;
  char number[32];
  // The &= steps gather failures without stopping, and one failure is enough to prevent the save.
  bool built = true;
  std::snprintf(number, sizeof number, "%u", segmentSize_);
  built &= parser.addChildToNode("segmentSize", number, root);
  built &= parser.addChildToNode("version", "1.0", root);
  built &= parser.addChildToNode("algorithm", algorithmName_, root);
  std::snprintf(number, sizeof number, "%ld", static_cast<long>(segmentDigests_.size()));
  built &= parser.addChildToNode("segmentCount", number, root);
  std::snprintf(number, sizeof number, "%u", lastSegmentSize_);
  built &= parser.addChildToNode("lastSegmentSize", number, root);
  XMLNodeHandle segments = nullptr;
  built &= parser.addChildToNode("segments", "", root, segments);
  for (const auto& [index, digest] : segmentDigests_) {
    XMLNodeHandle segment = nullptr;
    // Keys are 0-based in memory and 1-based in the file, so key 0 is written as segment 1;
    // initialize subtracts the one again. The map is ordered, so segments are written in ascending
    // order.
    std::snprintf(number, sizeof number, "%u", index + 1);
    built &= parser.addChildToNode("segment", digest, segments, segment) &&
             parser.addAttributeToNode(segment, "segmentNumber", number);
  }
  return built && parser.saveXMLToFile(validationPath, true);
}

// Fields are set as they are read, so a false return can leave the object partly loaded. The
// factory discards the validator in that case.
bool ValidatorBase::initialize(const std::string& validationPath) {
  XMLParser parser;
  parser.setLogger(logger_);
  if (!parser.initWithXMLPath(validationPath)) {
    log(nelvo::kLogError, "Signature file could not be initialized");
    return false;
  }
  std::string text;
  if (!parser.stringValueForXQuery("//validationInfo/segmentSize", text)) {
    log(nelvo::kLogError, "Segment size not specified");
    return false;
  }
  segmentSize_ = static_cast<uint32_t>(StringUtils::StringToInt(text));
  if (segmentSize_ == 0) {
    log(nelvo::kLogError, "Invalid segment size (%s) specified", text.c_str());
    return false;
  }
  if (!parser.stringValueForXQuery("//validationInfo/lastSegmentSize", text)) {
    log(nelvo::kLogError, "Last segment size not specified");
    return false;
  }
  lastSegmentSize_ = static_cast<uint32_t>(StringUtils::StringToInt(text));
  if (lastSegmentSize_ == 0) {
    log(nelvo::kLogError, "Invalid Last segment size (%s) specified", text.c_str());
    return false;
  }
  // The last segment may be full but not longer: 8 bytes in segments of 4 have a last size of 4.
  // getAssetSize builds on this range.
  if (lastSegmentSize_ > segmentSize_) {
    log(nelvo::kLogError, "Last segment size is more than segment size");
    return false;
  }
  if (!parser.stringValueForXQuery("//validationInfo/segmentCount", text)) {
    log(nelvo::kLogError, "Segment count not specified");
    return false;
  }
  int32_t count = StringUtils::StringToInt(text);
  if (count == 0) {
    log(nelvo::kLogError, "Segment count is invalid");
    return false;
  }
  int32_t listed = 0;
  NelvoUtils::TLNodeList list =
      parser.getNodeListForXQuery("//validationInfo/segments/segment", &listed);
  // The declared count must equal the number of segment nodes, so a count of 3 with two nodes is
  // refused.
  if (list == nullptr || listed == 0 || listed != count) {
    log(nelvo::kLogError, "Segment count mismatch in the validation information");
    return false;
  }
  for (int32_t i = 0; i < listed; ++i) {
    XMLNodeHandle node = parser.getNodeAtIndexFromNodeList(list, i);
    XMLParser::StringMap attributes = parser.getAttributeMapFromNode(node);
    auto number = attributes.find("segmentNumber");
    if (number == attributes.end())
      continue;
    uint32_t segmentNumber = static_cast<uint32_t>(StringUtils::StringToInt(number->second));
    // Zero would wrap to 4294967295 when reduced to the 0-based key below.
    if (segmentNumber == 0)
      continue;
    std::string digest;
    parser.getNodeXMLString(node, digest);
    // When a number is repeated, the later node replaces the earlier digest.
    segmentDigests_[segmentNumber - 1] = digest;
  }
  return true;
}

bool ValidatorBase::isSegmentValid(const uint8_t* data, uint32_t length,
                                   uint32_t segmentIndex) const {
  auto stored = segmentDigests_.find(segmentIndex);
  if (stored == segmentDigests_.end()) {
    log(nelvo::kLogError, "SegmentID %lu is not present in validationXML MAP structure",
        static_cast<unsigned long>(segmentIndex));
    return false;
  }
  std::string computed;
  if (!getSignatureStringOfData(data, length, computed)) {
    log(nelvo::kLogError,
        "Failed to calculate the DataSignature of the downloaded data segment (segmentID=%lu)",
        static_cast<unsigned long>(segmentIndex));
    return false;
  }
  // The comparison is exact, including letter case, so the stored text must match the lower-case
  // form produced here.
  if (computed == stored->second)
    return true;
  log(nelvo::kLogError,
      "Signature MISMATCH of segmentID %lu Download Data Signature = %s and Signature from "
      "ValidationXML = %s",
      static_cast<unsigned long>(segmentIndex), computed.c_str(), stored->second.c_str());
  return false;
}

uint64_t ValidatorBase::getAssetSize() const {
  // Without this test, size() - 1 would wrap on an empty map.
  if (segmentDigests_.empty())
    return lastSegmentSize_;
  // Segments of 4 with three entries and a last size of 2 give 4 x 2 + 2 = 10. The cast keeps the
  // product in 64 bits even where size_t has 32.
  return static_cast<uint64_t>(segmentSize_) * (segmentDigests_.size() - 1) + lastSegmentSize_;
}

uint32_t ValidatorBase::getSegmentSize() const {
  return segmentSize_;
}

bool ValidatorBase::isAssetValid(const std::string& dataPath) {
  struct stat facts {};
  // The size is compared first because the loop below checks only the segments it can read: an
  // 8-byte file cut from a 10-byte asset would pass both of its full segments of 4. The zero test
  // refuses a validator with nothing loaded, for which an empty file would otherwise match.
  if (stat(dataPath.c_str(), &facts) != 0 || segmentSize_ == 0 ||
      static_cast<uint64_t>(facts.st_size) != getAssetSize())
    return false;
  dataFile_ = std::fopen(dataPath.c_str(), "rb");
  if (dataFile_ == nullptr) {
    log(nelvo::kLogError, "Data file could not be opened at path %s", dataPath.c_str());
    return false;
  }
  uint32_t bufferSize = 0;
  std::unique_ptr<uint8_t[]> buffer =
      SegmentBuffer(segmentSize_, OpenFileSize(dataFile_), bufferSize);
  if (!buffer) {
    log(nelvo::kLogError, "Failed to allocate a segment buffer of %u bytes", bufferSize);
    closeDataFile();
    return false;
  }
  bool result = true;
  uint32_t index = 0;
  bool grew = false;
  for (size_t got = ReadSegment(dataFile_, buffer.get(), bufferSize, grew, segmentSize_, index);
       got > 0; got = ReadSegment(dataFile_, buffer.get(), bufferSize, grew, segmentSize_, index)) {
    // Stops at the first bad segment. An index without a stored digest also fails here.
    if (grew || !isSegmentValid(buffer.get(), static_cast<uint32_t>(got), index)) {
      result = false;
      break;
    }
    ++index;
  }
  // A read error ends the loop early without a mismatch, so it has to be turned into a failure
  // separately.
  if (std::ferror(dataFile_))
    result = false;
  closeDataFile();
  return result;
}

bool ValidatorBase::getHashValueInHex(const uint8_t* hash, uint32_t hashLength, char* text,
                                      uint32_t textSize) const {
  // The sum is done in 64 bits, since twice a length of 2147483648 would wrap to 0 in 32 bits and
  // let a tiny buffer through. A 16-byte digest needs 33.
  if (text == nullptr || static_cast<uint64_t>(textSize) < 2ull * hashLength + 1) {
    log(nelvo::kLogError, "Failed in getHashValueInHex  while calculating buffer requirement");
    return false;
  }
  for (uint32_t i = 0; i < hashLength; ++i) {
    // The high half comes first, so 0x3f becomes "3f". The second call passes the whole byte and
    // relies on HexDigit using just the low four bits.
    text[2 * i] = platform::HexDigit(hash[i] >> 4);
    text[2 * i + 1] = platform::HexDigit(hash[i]);
  }
  text[2 * hashLength] = '\0';
  return true;
}

MD5Validator::MD5Validator() : ValidatorBase(kValidatorMD5) {
  // Written to the algorithm element and matched by createFromType, so both places must change
  // together or saved files can no longer be opened.
  algorithmName_ = "TYPE1";
}
MD5Validator::~MD5Validator() = default;

bool MD5Validator::getSignatureStringOfData(const uint8_t* data, uint32_t length,
                                            std::string& signature) const {
  return SignatureOf(*this, data, length, kDigestLength, kHexBufferSize, signature);
}

bool MD5Validator::calculateHash(const uint8_t* data, uint32_t length, uint8_t* hash,
                                 uint64_t& hashLength) const {
  return Digest(EVP_md5(), data, length, hash, hashLength);
}

SHA256Validator::SHA256Validator() : ValidatorBase(kValidatorSHA256) {
  // Must stay equal to the name createFromType tests for this class.
  algorithmName_ = "TYPE2";
}
SHA256Validator::~SHA256Validator() = default;

bool SHA256Validator::getSignatureStringOfData(const uint8_t* data, uint32_t length,
                                               std::string& signature) const {
  return SignatureOf(*this, data, length, kDigestLength, kHexBufferSize, signature);
}

bool SHA256Validator::calculateHash(const uint8_t* data, uint32_t length, uint8_t* hash,
                                    uint64_t& hashLength) const {
  return Digest(EVP_sha256(), data, length, hash, hashLength);
}

// The file is parsed twice: here for the algorithm name alone, then in initialize for the sizes
// and digests. The inner block destroys the first parser before the second one starts.
ValidatorBase* ValidatorFactory::createFromPath(const std::string& validationPath) {
  std::string algorithm;
  {
    XMLParser parser;
    parser.setLogger(logger_);
    if (!parser.initWithXMLPath(validationPath) ||
        !parser.stringValueForXQuery("//validationInfo/algorithm", algorithm))
      return nullptr;
  }
  // Holding the object in a unique_ptr frees it if initialize fails; on success release hands
  // ownership to the caller.
  std::unique_ptr<ValidatorBase> validator(createFromType(algorithm));
  if (!validator)
    return nullptr;
  if (!validator->initialize(validationPath)) {
    nelvo::UtilityLog(logger_, nelvo::kLogWarn, "ValidatorFactory",
                      "Validator could not be initialized");
    return nullptr;
  }
  return validator.release();
}

// The caller owns the returned object and may delete it through the base pointer, as the base
// destructor is virtual. It still has to be initialized or used to create a signature file before
// it can check segments.
ValidatorBase* ValidatorFactory::createFromType(const std::string& type) {
  if (type == "TYPE2")
    return new SHA256Validator();
  if (type == "TYPE1")
    return new MD5Validator();
  nelvo::UtilityLog(logger_, nelvo::kLogWarn, "ValidatorFactory",
                    "Validator type (%s) is not defined", type.c_str());
  return nullptr;
}

}  // namespace PackageDownloadManager
}  // namespace talvo
