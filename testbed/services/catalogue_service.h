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
  int status = 200;
  bool empty_body = false;
  Faults faults{};  // a slow answer: delay_headers
};

// GET `config.path` with any query.
void AddCatalogueRoute(TestServer& server, CatalogueConfig config = {});

// The sapCode of a query ("" when none); the query's other pairs are ignored.
std::string SapCodeOfQuery(const std::string& query);

}  // namespace testbed
