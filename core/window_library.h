#pragma once

#include <string>

struct WindowedParts;

// The windowed run's parts (ui/windowed_parts.h) from the bundle's library
// beside the executable (Contents/Frameworks). Only a windowed run loads it,
// so no other run maps the window toolkit's libraries. Once loaded it stays
// for the process's life.
namespace WindowLibrary {

// Loads the library when it is not yet; null, with the loader's reason in
// `reason`, when it cannot be loaded or lacks its entry point.
const WindowedParts* Load(std::string& reason);
// The parts when the library was loaded; never loads it.
const WindowedParts* Loaded();

}  // namespace WindowLibrary
