#pragma once

#include <optional>
#include <string>

namespace testsupport {

// What a window test sees of a folder chooser that is on screen.
struct ShownFolderChooser {
  std::string title;
  std::string currentFolder;  // empty until the chooser has read it
  bool selectsFolders = false;
  bool createsFolders = false;
  bool selectsMultiple = false;
};

// The folder chooser dialog mapped on the display, if any. On the main thread.
std::optional<ShownFolderChooser> ShownChooser();

// Acts on the shown chooser as the user would: a cancel; going to `folder`
// (the chooser reports it as its current folder once it has read it); an
// accept of the current folder with nothing selected in it. False when no
// chooser is shown. On the main thread.
bool CancelChooser();
bool GoToFolderInChooser(const std::string& folder);
bool AcceptChooser();

}  // namespace testsupport
