#pragma once

#include <string>

#include "core/api/elevation.h"

// The run's use of the maker's messaging library (trellan), through which the
// parent talks to the desktop service; owned by the application context.
class TrellanWrapperHelper : public ITrellanWrapperHelper {
 public:
  TrellanWrapperHelper() = default;
  // Closes the messaging library.
  ~TrellanWrapperHelper() override = default;

  void close() override;
  void sendTrellanMessage(const std::string& name, const std::string& data) override;
};
