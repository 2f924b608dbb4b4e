#pragma once

#include <cstdint>
#include <memory>

#include "api/ui.h"

// What only a windowed run needs of the user interface: the window's
// operations, the page's mediator and the shell's activation policy. They
// live with the window toolkit and its web views in a library of the bundle
// of their own (Contents/Frameworks), which a windowed run loads and no other
// run does; the library hands them out through its one entry point.
struct WindowedParts {
  std::unique_ptr<IViewMediatorUIMac> (*makeViewMediatorUIMac)();
  std::unique_ptr<IViewMediator> (*makeViewMediatorUI)(int argc, char** argv);
  // ApplicationShell::setActivationPolicy.
  void (*setActivationPolicy)(int32_t policy);
};

// The library's file name and the name of its entry point, a function
// `const WindowedParts* ()`.
inline constexpr char kWindowedPartsLibrary[] = "libvandry-window.so";
inline constexpr char kWindowedPartsEntry[] = "VandryWindowedParts";

// The parts themselves, for the library's entry point (and the tests, which
// link them directly).
const WindowedParts& TheWindowedParts();
