#include "testbed/services/catalogue_service.h"

namespace testbed {

std::string SapCodeOfQuery(const std::string& query) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos)
      end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (pair.rfind("sapCode=", 0) == 0)
      return pair.substr(8);
    start = end + 1;
  }
  return "";
}

void AddCatalogueRoute(TestServer& server, CatalogueConfig config) {
  server.AddHandler("GET", config.path, [config](const RecordedRequest& request) {
    Reply reply{
        .status = config.status, .content_type = "application/xml", .faults = config.faults};
    if (config.empty_body)
      return reply;
    auto found = config.replies.find(SapCodeOfQuery(request.query));
    if (found == config.replies.end())
      found = config.replies.find("");
    if (found == config.replies.end()) {
      reply.status = 404;
      return reply;
    }
    reply.body = Body::Text(found->second);
    return reply;
  });
}

}  // namespace testbed
