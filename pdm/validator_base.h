#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace nelvo {
class Logger;
}

namespace talvo {
namespace PackageDownloadManager {

// Digest kinds of the validation file.
enum ValidatorType : int32_t {
  kValidatorMD5 = 1,
  kValidatorSHA256 = 2,
};

// Checks an asset's fixed-size segments against the digests of its validation
// file, and writes such files. After `initialize` or `createSignatureFile` the
// held data is read-only, so one validator may serve several threads for
// `isSegmentValid`, `getSignatureStringOfData`, `getAssetSize` and
// `getSegmentSize`; `initialize`, `createSignatureFile` and `isAssetValid` must
// not overlap any other call. Files are read in segment-size chunks into one
// buffer no larger than the file, so a segment size read from a validation
// file never costs more memory than the file; a buffer that cannot be had
// gives false.
class ValidatorBase {
 public:
  explicit ValidatorBase(int32_t type);
  virtual ~ValidatorBase();
  ValidatorBase(const ValidatorBase&) = delete;
  ValidatorBase& operator=(const ValidatorBase&) = delete;

  // Digests the data file segment by segment and writes the validation file.
  virtual bool createSignatureFile(const std::string& dataPath, const std::string& validationPath,
                                   uint32_t segmentSize);
  // Loads segment size, last segment size and digests. Entries stored by an
  // earlier call stay unless replaced.
  virtual bool initialize(const std::string& validationPath);
  // The digest of the bytes equals the stored digest of the 0-based segment.
  virtual bool isSegmentValid(const uint8_t* data, uint32_t length, uint32_t segmentIndex) const;
  // Lower-case hex digest of the bytes; `signature` is unchanged on failure.
  virtual bool getSignatureStringOfData(const uint8_t* data, uint32_t length,
                                        std::string& signature) const = 0;
  // segment size x (segments - 1) + last segment size.
  virtual uint64_t getAssetSize() const;
  virtual uint32_t getSegmentSize() const;
  // The whole file checked segment by segment.
  virtual bool isAssetValid(const std::string& dataPath);
  // The raw digest into `hash`, its length into `hashLength`.
  virtual bool calculateHash(const uint8_t* data, uint32_t length, uint8_t* hash,
                             uint64_t& hashLength) const = 0;
  // Two lower-case hex digits per byte and a NUL; the text buffer must hold
  // 2 x length + 1 bytes.
  virtual bool getHashValueInHex(const uint8_t* hash, uint32_t hashLength, char* text,
                                 uint32_t textSize) const;
  virtual bool writeValidationXml(const std::string& validationPath);

  int32_t getType() const { return type_; }
  const std::string& getAlgorithmName() const { return algorithmName_; }
  size_t getSegmentCount() const { return segmentDigests_.size(); }
  uint32_t getLastSegmentSize() const { return lastSegmentSize_; }
  void setLogger(nelvo::Logger* logger) { logger_ = logger; }

 protected:
  void log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void closeDataFile();

  uint32_t segmentSize_ = 0;
  uint32_t lastSegmentSize_ = 0;
  int32_t type_;
  std::map<uint32_t, std::string> segmentDigests_;
  std::string algorithmName_;
  std::FILE* dataFile_ = nullptr;
  nelvo::Logger* logger_ = nullptr;
};

// Both concrete forms: the digest name, its size and the algorithm's name.
class MD5Validator : public ValidatorBase {
 public:
  static constexpr uint32_t kDigestLength = 16;
  static constexpr uint32_t kHexBufferSize = 33;

  MD5Validator();
  ~MD5Validator() override;
  bool getSignatureStringOfData(const uint8_t* data, uint32_t length,
                                std::string& signature) const override;
  bool calculateHash(const uint8_t* data, uint32_t length, uint8_t* hash,
                     uint64_t& hashLength) const override;
};

class SHA256Validator : public ValidatorBase {
 public:
  static constexpr uint32_t kDigestLength = 32;
  static constexpr uint32_t kHexBufferSize = 65;

  SHA256Validator();
  ~SHA256Validator() override;
  bool getSignatureStringOfData(const uint8_t* data, uint32_t length,
                                std::string& signature) const override;
  bool calculateHash(const uint8_t* data, uint32_t length, uint8_t* hash,
                     uint64_t& hashLength) const override;
};

// Picks the validator a validation file names.
class ValidatorFactory {
 public:
  ValidatorFactory() = default;
  virtual ValidatorBase* createFromPath(const std::string& validationPath);
  // "TYPE1" (MD5) or "TYPE2" (SHA-256), exact; null otherwise.
  virtual ValidatorBase* createFromType(const std::string& type);
  virtual ~ValidatorFactory() = default;

  void setLogger(nelvo::Logger* logger) { logger_ = logger; }

 private:
  nelvo::Logger* logger_ = nullptr;
};

}  // namespace PackageDownloadManager
}  // namespace talvo
