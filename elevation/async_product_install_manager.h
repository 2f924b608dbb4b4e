#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/elevation.h"
#include "platform/spawn.h"

// The products that come with the requested one, owned by the application
// context; logs as "AsyncProductInstallManager".
//
// From a pre-delivered layout the elevated process runs the maker's set-up
// tool (known folder 35 + "Tarnox/Setup") once per product listed in the
// layout's "products.xml", one after another. When the desktop client being
// installed is recent enough, the desktop service installs them itself and the
// parent follows its deployment events (on the messaging library's thread)
// while the workflow waits in INSTALLING_ASYNC_PRODUCT: the page's bar runs
// from 10 to 99, each event restarts the launcher's 120 s wait, and the end,
// an error or 100 moves the workflow to INSTALL_PRODUCT.
//
// `productsFolder` is set at start-up and the product list is read and used
// by the elevated process's workflow thread only; the deployment events touch
// no field of this object.
class AsyncProductInstallManager : public IAsyncProductInstallManager {
 public:
  // A deployment event of the desktop service: event type 0 Start, 1
  // Progress, 2 End, 3 Error, -1 any other text.
  struct AsyncMsg {
    std::string productCode;
    int32_t eventType = -1;
    int32_t progress = 0;
  };

  AsyncProductInstallManager() = default;
  ~AsyncProductInstallManager() override = default;

  void setProductsFolder(const std::string& folder) override;
  // The products of "products.xml" in the products folder (joined as a path
  // component, so a folder without a trailing "/" is found): their count, 0
  // without the file or for a file that lists none, -1 for one that cannot be
  // read as XML.
  int32_t parseProductsXml() override;
  // Not a plain pre-delivered source, and the desktop-client version to
  // install has a major number of at least 5 and a minor number above 0 (5.1
  // and 6.2 qualify, 6.0 and 4.9 do not).
  bool isAsyncInstallSupported() override;
  // Runs the set-up tool for each product, waiting for each; false when a
  // driver file is missing (or leaves the products folder) or a run fails,
  // the others still running.
  bool installAsyncProducts() override;
  void stop() override;
  void handleDeploymentEvent(const std::string& data) override;

  // False, logged, for an empty text or one that is no XML.
  static bool parseAsyncMsg(const std::string& text, AsyncMsg& msg);
  void handleAsyncProgress(const AsyncMsg& msg);

  std::vector<std::string> driverXmlPaths;
  std::string productsFolder;

 private:
  platform::ChildStop stop_;
};
