#pragma once

#include <map>
#include <string>

#include "testbed/server/test_server.h"

// The maker's product catalogue as a route of a test server. Every request is
// recorded by the server (its query and headers included).
namespace testbed {

constexpr const char* kCataloguePath = "/core/v5/products/all";

struct CatalogueConfig {
  std::string path = kCataloguePath;
  // The catalogue XML by the query's sapCode; the entry "" answers a request
  // without one or with a code not listed. A request no entry answers gets 404
  // with an empty body.
  std::map<std::string, std::string> replies{};
  // Compatibility scripts by product version: each reply's product of that
  // version carries its script, as plain text, in the custom entry
  // "compatibilityCheckScript" (escaped for XML here, so scripts are written
  // as they run). A version that no reply holds is an error.
  std::map<std::string, std::string> scripts{};
  int status = 200;
  bool empty_body = false;
  Faults faults{};  // a slow answer: delay_headers
};

// GET `config.path` with any query. Throws std::runtime_error for a script
// whose version no reply holds.
void AddCatalogueRoute(TestServer& server, CatalogueConfig config = {});

// `xml` with the script put into the product element of that version (every
// one of them); false, `xml` unchanged, when there is none.
bool AddCompatibilityScript(std::string& xml, const std::string& version,
                            const std::string& script);

// The sapCode of a query ("" when none); the query's other pairs are ignored.
std::string SapCodeOfQuery(const std::string& query);

}  // namespace testbed
