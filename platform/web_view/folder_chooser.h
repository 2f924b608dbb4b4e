#pragma once

#include <functional>
#include <string>
#include <vector>

// The toolkit's folder chooser, run modally.
namespace platform::web {

struct FolderChooserRequest {
  std::string title;
  std::string acceptLabel;
  // The folder it opens in.
  std::string startFolder;
  // Whether the user may see and choose the item at a path; every item when
  // unset. A refused choice leaves the chooser open.
  std::function<bool(const std::string& path)> allowed;
};

// Runs the chooser in select-folder mode, folder creation allowed, one item,
// on the main thread (waiting for it from another thread). The chosen folders;
// none when the user cancelled or no main thread accepts work.
std::vector<std::string> RunFolderChooser(const FolderChooserRequest& request);

// The text in Unicode's canonical composition (NFC); unchanged when it is not
// valid UTF-8.
std::string PrecomposedText(const std::string& text);

}  // namespace platform::web
