#include "ui/messaging_client_config.h"

MessagingClientConfig::~MessagingClientConfig() = default;
