#pragma once

#include <string>

// The windowed mediator's operations on the application and its main window.
// Only those the core calls are declared so far; until the user-interface
// subsystem is built they report that they are not available.
namespace ViewMediatorUIMac {

// Reads the page texts' translations for the locale; a locale without
// translations becomes "en_US" in the caller's variable.
void loadTranslations(std::string& locale);

// The windowed run's main loop: shows the application and runs until it is
// terminated. False when no window can be shown, so the run cannot happen.
bool runApplication();

}  // namespace ViewMediatorUIMac
