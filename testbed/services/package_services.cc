/*
 * Serves a package list and the files of a download network from a test server. The list is a
 * string template: a request may add one more application node, then the placeholder is swapped
 * for the server's address. The network's zips and validation files are built while the routes are
 * added, but each manifest is put together per request, since it holds whole addresses of the
 * server. Handlers keep a plain pointer to the server, which must outlive them.
 */
#include "testbed/services/package_services.h"

#include <filesystem>
#include <map>
#include <stdexcept>

#include "testbed/fixtures/package_fixture.h"

namespace testbed {
namespace {

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// "https://HOST:PORT", without a trailing "/".
std::string ServerAddress(const TestServer& server, const std::string& host = "127.0.0.1") {
  std::string address = server.url("/", host);
  // Documents join this address to paths that start with "/", so keeping the slash would double
  // it.
  address.pop_back();
  return address;
}

// The query names the log collector: one of its "&"-separated pairs is name=DUZIV.
bool AsksForLct(const std::string& query) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos)
      end = query.size();
    // Compares the whole pair, undecoded and case-sensitive. In "a=b&name=DUZIV" the second round
    // has start 4 and end 14 and matches; "name=DUZIV2" does not.
    if (query.compare(start, end - start, "name=DUZIV") == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// An empty version leaves the element out altogether. Both values go in as they are, so they must
// already be valid XML text.
std::string PackageNode(const std::string& version, const std::string& manifest_url) {
  return "<packageSets><packageSet><packages><package><assetSize>1048576</assetSize>" +
         (version.empty() ? std::string() : "<version>" + version + "</version>") +
         "<manifestUrl>" + manifest_url +
         "</manifestUrl></package></packages></packageSet></packageSets>";
}

}  // namespace

std::string DefaultApplicationsXml(const std::string& platform) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<applications>") +
         "<cdn><secure>" + kServerPlaceholder + "</secure></cdn>" +
         "<application><name>RUVID</name>" +
         PackageNode("1.2.3.4", "/TalvoESD/RUVID/manifest.xml") + "</application>" +
         "<application><name>Vandry</name><version>5.4.0</version><platform>" + platform +
         "</platform>" + PackageNode("5.4.0", "/TalvoESD/Vandry/manifest.xml") +
         "</application></applications>\n";
}

std::string LctApplicationXml(const std::string& manifest_url) {
  return "<application><name>DUZIV</name>" + PackageNode("", manifest_url) + "</application>";
}

void AddPackageServiceRoute(TestServer& server, PackageServiceConfig config) {
  if (config.applications.empty())
    config.applications = DefaultApplicationsXml();
  if (config.lct_application.empty())
    config.lct_application = LctApplicationXml();
  TestServer* owner = &server;
  server.AddHandler("GET", config.path, [config, owner](const RecordedRequest& request) {
    Reply reply{
        .status = config.status, .content_type = "application/xml", .faults = config.faults};
    if (config.empty_body)
      return reply;
    std::string document = config.applications;
    const bool lct =
        config.lct == PackageServiceConfig::Lct::kAlways ||
        (config.lct == PackageServiceConfig::Lct::kWhenAsked && AsksForLct(request.query));
    // Looking for the last closing tag makes the added node the last application. A document
    // without that tag is served unchanged.
    const size_t end = document.rfind("</applications>");
    if (lct && end != std::string::npos)
      document.insert(end, config.lct_application);
    // Runs after the insertion, so a placeholder inside the added node is replaced too.
    reply.body = Body::Text(
        ReplaceAll(document, kServerPlaceholder, ServerAddress(*owner, config.cdn_host)));
    return reply;
  });
}

std::string PackageManifestUrl(const TestServer& server, const NetworkPackage& package) {
  // This default folder must stay the same as the one in AddDownloadNetwork, or the address
  // returned here leads to no route.
  const std::string path = package.path.empty() ? "/TalvoESD/" + package.name : package.path;
  return server.url(path + "/manifest.xml");
}

void AddDownloadNetwork(TestServer& server, const DownloadNetworkConfig& config) {
  for (const NetworkPackage& package : config.packages) {
    const std::string path = package.path.empty() ? "/TalvoESD/" + package.name : package.path;
    // Built before this package's routes are added. If it throws, packages earlier in the list
    // already have theirs.
    const BuiltPackage built = BuildPackage(package.source, config.work_folder, package.name,
                                            PackageOptions{.segment_size = package.segment_size});
    const std::string zip = path + "/" + package.name + ".zip";
    server.AddRoute(zip, {.body = Body::File(built.zip_path), .faults = package.faults});
    server.AddRoute(path + "/validation.xml",
                    {.body = Body::File(built.validation_path), .content_type = "application/xml"});
    TestServer* owner = &server;
    server.AddHandler(
        "GET", path + "/manifest.xml",
        [owner, package, path, zip, size = built.size](const RecordedRequest&) {
          Reply reply{.status = package.manifest_status, .content_type = "application/xml"};
          // A scripted manifest failure has no body; the zip and validation routes still answer.
          if (package.manifest_status != 200)
            return reply;
          // The short form, such as "/RUVID.zip", counts from the manifest's folder despite its
          // leading slash: the zip is routed under `path`.
          const std::string asset =
              package.absolute_asset ? owner->url(zip) : "/" + package.name + ".zip";
          reply.body =
              Body::Text(PackageManifest(owner->url(path + "/validation.xml"), asset, size));
          return reply;
        });
  }
  server.AddRoute("HEAD", kHealthCheckPath,
                  {.status = config.health_status, .faults = config.health_faults});
}

}  // namespace testbed
