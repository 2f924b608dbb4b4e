#pragma once

#include <cstdint>
#include <string>

namespace talvo::kvl::internal {

// The library's platform layer: free functions grouped under one name.
// Results are 0 for success; an output is written only on success unless a
// function says otherwise.
//
// So far it holds only what the library context and the unique ids ask of it,
// and answers as a machine that offers none of these facts would.
class OSUtils {
 public:
  OSUtils() = delete;

  // Sets `text` to "unknown-machine", then to the machine name when one is
  // found: 0 when found, 255 when not.
  static int32_t GetMachineName(std::string& text);
  // The hash identifying the console user: 0, or 1 when it cannot be made.
  static int32_t GetOsUserIdHash(std::string& text);
  // Sets `flag` to false, then to the SyncAuth preference: 0 when it was
  // found, 1 otherwise.
  static int32_t ReadSyncAuthPreference(bool& flag);
  // Whether the process runs in a virtual desktop: 0 when the test answered.
  static int32_t DetectVirtualEnvironment(bool& flag);
  // A new random UUID text (8-4-4-4-12 lower-case hexadecimal): 0, or 1 when
  // none can be had.
  static int32_t CreateUuid(std::string& text);

  // Tests stand a double in for the answers above (null gives them back).
  class Double {
   public:
    virtual ~Double() = default;
    virtual int32_t GetMachineName(std::string& text) = 0;
    virtual int32_t GetOsUserIdHash(std::string& text) = 0;
    virtual int32_t ReadSyncAuthPreference(bool& flag) = 0;
    virtual int32_t DetectVirtualEnvironment(bool& flag) = 0;
    virtual int32_t CreateUuid(std::string& text) = 0;
  };
  static void SetDoubleForTesting(Double* fake);
};

}  // namespace talvo::kvl::internal
