#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace talvo::kvl::internal {

// A text that identifies the machine (and, for some kinds, its console user).
// Each object keeps the last text it produced.
class DeviceIdentifier {
 public:
  virtual ~DeviceIdentifier() = default;
  // 0 with the text, else a failure status.
  virtual int32_t GetIdentifier(std::string& text) = 0;
  // 0 with `same` true when `text` is this identifier exactly, else 1.
  virtual int32_t IsSameIdentifier(const std::string& text, bool& same) = 0;

 protected:
  std::string identifier_;
};

// The plain identifier the decorators build on: its text as it stands.
class DeviceIdentifierImpl : public DeviceIdentifier {
 public:
  int32_t GetIdentifier(std::string& text) override;
  int32_t IsSameIdentifier(const std::string& text, bool& same) override;
};

// Joins a digest of its own to the text of the identifier it wraps (and owns).
class BaseDeviceIdentifierDecorator : public DeviceIdentifier {
 public:
  explicit BaseDeviceIdentifierDecorator(std::unique_ptr<DeviceIdentifier> wrapped)
      : wrapped_(std::move(wrapped)) {}
  int32_t GetIdentifier(std::string& text) override;
  int32_t IsSameIdentifier(const std::string& text, bool& same) override;

 protected:
  virtual int32_t GetDigest(std::string& digest) = 0;
  virtual const char* Separator() const = 0;

 private:
  std::unique_ptr<DeviceIdentifier> wrapped_;
};

// The hashed serial number, after ".".
class DeviceIdentifierForDevice : public BaseDeviceIdentifierDecorator {
 public:
  using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;

 protected:
  int32_t GetDigest(std::string& digest) override;
  const char* Separator() const override;
};

// The console user's hash, after "-".
class DeviceIdentifierForUser : public BaseDeviceIdentifierDecorator {
 public:
  using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;

 protected:
  int32_t GetDigest(std::string& digest) override;
  const char* Separator() const override;
};

// The console user's hash, after "-" (for a virtual desktop).
class DeviceIdentifierForVDI : public BaseDeviceIdentifierDecorator {
 public:
  using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;

 protected:
  int32_t GetDigest(std::string& digest) override;
  const char* Separator() const override;
};

// The identifier of a kind: 2 the user's hash (virtual desktop), 1 the serial
// digest, "-" and the user's hash, anything else the serial digest. Built on
// first use and kept per kind until ResetDeviceIdentifiers. 0, or 1 with
// nothing kept.
int32_t GetDeviceIdentifier(int32_t kind, std::string& text);
// Forgets every kept identifier. Always 0.
int32_t ResetDeviceIdentifiers();

}  // namespace talvo::kvl::internal
