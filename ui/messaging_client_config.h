#pragma once

#include <json/json.h>

#include <string>

#include "api/ui.h"

// The settings of the page's help chat client: which application it serves,
// the user's language and region, and the signed-in user's access token, all
// JSON texts. Made by the application context on first use and fixed from
// then on: a later sign-in or locale does not change them.
class MessagingClientConfig : public IMessagingClientConfig {
 public:
  // Reads the run's locale, access token and environment now.
  MessagingClientConfig();
  ~MessagingClientConfig() override;

  // `initMessagingClient`'s data. It carries the access token, so it goes to
  // the page and never to a log.
  std::string toString() const override;

 private:
  Json::Value config_;
};
