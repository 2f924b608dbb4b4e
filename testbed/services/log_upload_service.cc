/*
 * Answers log uploads on a test server with a status the test can change between requests;
 * scripted answers are looked at first, and Post runs when none replaces the reply.
 */
#include "testbed/services/log_upload_service.h"

#include "testbed/services/identity_service.h"

namespace testbed {

Reply LogUploadService::Post() const {
  const int status = status_;
  if (status == 204)
    return Reply{.status = 204, .content_type = "application/json"};
  if (status >= 200 && status <= 299)
    return JsonAnswer(status, R"({"status":"ok"})");
  return ErrorAnswer(status, status == 413 ? "request_too_large" : "upload_failed");
}

std::shared_ptr<LogUploadService> AddLogUploadService(TestServer& server, int status,
                                                      const std::string& path) {
  auto service = std::make_shared<LogUploadService>(status);
  // The handler holds its own reference, so the service lives on even if the caller drops the
  // returned pointer.
  server.AddHandler("POST", path, [service, path](const RecordedRequest&) {
    return service->Answer(path, [&] { return service->Post(); });
  });
  return service;
}

}  // namespace testbed
