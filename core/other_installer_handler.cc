#include "core/other_installer_handler.h"

OtherInstallerHandler::~OtherInstallerHandler() = default;
