#pragma once

#include "core/api/ui.h"

// The settings handed to the messaging client; made by the application context on first use.
// The user-interface subsystem fills it in.
class MessagingClientConfig : public IMessagingClientConfig {
 public:
  MessagingClientConfig() = default;
  ~MessagingClientConfig() override;
};
