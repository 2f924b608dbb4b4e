#pragma once

#include "nelvoutils/logger.h"

// Installer code logs through the installer-wide hook: component "VIZA", the
// class name as sub-component, an empty context A and, as context B, nothing or
// a failure tag ("InitError", "StartWFError"). Without a hook the line is dropped.
void InstallerLog(int level, const char* className, const char* format, ...) NELVO_PRINTF(3, 4);
void InstallerLogTagged(int level, const char* className, const char* tag, const char* format, ...)
    NELVO_PRINTF(4, 5);

// The installer's log hook: writes the line through the installer logger, with
// the call's component and sub-component as the logger's third and fourth
// context strings; drops it when no logger is set. Setting those two strings
// and writing form one step under a process-wide lock, so a line never carries
// another thread's component. Always 0.
int installerLogCallback(int level, const char* component, const char* subComponent,
                         const char* contextA, const char* contextB, const char* format, ...)
    NELVO_PRINTF(6, 7);

// Sets the logger the hook writes through (its owner keeps it; null: none, and
// lines are dropped). Returns once no line is being written through the one it
// replaces, so the owner may then use or free that one alone.
void SetInstallerLogger(nelvo::Logger* logger);
