#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testbed/server/test_server.h"

// The maker's package service and download network as routes of a test
// server. Every request is recorded by the server.
namespace testbed {

constexpr const char* kPackageServicePath = "/core/v1/applications";
constexpr const char* kHealthCheckPath = "/TalvoESD/VDD/healthcheck";
// Stands for the server's own address ("https://127.0.0.1:PORT") in the
// documents the routes serve.
constexpr const char* kServerPlaceholder = "{server}";

struct PackageServiceConfig {
  std::string path = kPackageServicePath;
  // The applications.xml; empty: DefaultApplicationsXml().
  std::string applications{};
  // The log collector's application node, added as the last application when
  // the query names DUZIV (or always, or never).
  std::string lct_application{};
  enum class Lct { kWhenAsked, kAlways, kNever } lct = Lct::kWhenAsked;
  int status = 200;
  bool empty_body = false;
  Faults faults{};  // a dropped connection: drop_after 0
  // The host name of the secure base "{server}" stands for: the server's own
  // address, or another name of it ("localhost"), which a client can route
  // apart from the other services (through a proxy, say).
  std::string cdn_host = "127.0.0.1";
};

// An applications.xml with the bootstrapper's package (RUVID: version
// 1.2.3.4, its manifest at /TalvoESD/RUVID/manifest.xml, relative to the
// secure base "{server}") and the desktop client (Vandry 5.4.0 on `platform`).
std::string DefaultApplicationsXml(const std::string& platform = "osx10");
// The log collector's node (DUZIV) with its manifest at `manifest_url`.
std::string LctApplicationXml(const std::string& manifest_url = "/TalvoESD/DUZIV/manifest.xml");

// GET `config.path` with any query: the document with the placeholder replaced.
void AddPackageServiceRoute(TestServer& server, PackageServiceConfig config = {});

// One package of the download network, served as
//   <path>/manifest.xml, <path>/validation.xml and <path>/<name>.zip.
struct NetworkPackage {
  std::string name;    // "RUVID", "DUZIV", ...
  std::string source;  // the folder whose content the zip holds
  std::string path{};  // empty: "/TalvoESD/<name>"
  // The manifest names the zip by its whole address rather than by a path
  // taken from the manifest's folder.
  bool absolute_asset = false;
  int manifest_status = 200;  // a scripted failure of the manifest
  Faults faults{};            // the zip's: a download slowed or broken on the way
  uint32_t segment_size = 0x40000;
};

struct DownloadNetworkConfig {
  std::vector<NetworkPackage> packages;
  std::string work_folder;  // where the zips and validation files are built
  int health_status = 200;
  Faults health_faults{};  // a dropped health check: drop_after 0
};

// The packages' routes (built once, when added) and HEAD kHealthCheckPath.
// Throws std::runtime_error when a package cannot be built.
void AddDownloadNetwork(TestServer& server, const DownloadNetworkConfig& config);

// The manifest address of a package added with AddDownloadNetwork.
std::string PackageManifestUrl(const TestServer& server, const NetworkPackage& package);

}  // namespace testbed
