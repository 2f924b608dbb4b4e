#pragma once

#include "nelvoutils/logger.h"

// Installer code logs through the installer-wide hook: component "VIZA", the
// class name as sub-component, an empty context A and, as context B, nothing or
// a failure tag ("InitError", "StartWFError"). Without a hook the line is dropped.
void InstallerLog(int level, const char* className, const char* format, ...) NELVO_PRINTF(3, 4);
void InstallerLogTagged(int level, const char* className, const char* tag, const char* format, ...)
    NELVO_PRINTF(4, 5);
