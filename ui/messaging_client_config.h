#pragma once

// The settings handed to the messaging client; made by the application context on first use.
// The core calls none of its operations yet; the user-interface subsystem fills it in.
class MessagingClientConfig {
 public:
  MessagingClientConfig() = default;
  virtual ~MessagingClientConfig();
  MessagingClientConfig(const MessagingClientConfig&) = delete;
  MessagingClientConfig& operator=(const MessagingClientConfig&) = delete;
};
