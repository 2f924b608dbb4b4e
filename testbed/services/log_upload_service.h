#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "testbed/server/test_server.h"
#include "testbed/services/scripted_service.h"

namespace testbed {

// The sign-in library's log-upload endpoint as a route of a test server. POST kLogUploadPath
// answers the configured status (200, 201, 204, 413, 500, ...) with a short JSON body (none for
// 204); scripted answers change it request by request. The server records Content-Type,
// X-Api-Key, Authorization and the body of every upload.
inline constexpr const char* kLogUploadPath = "/kvl/logs/v1";

class LogUploadService : public ScriptedService {
 public:
  explicit LogUploadService(int status) : status_(status) {}
  void SetStatus(int status) { status_ = status; }
  Reply Post() const;

 private:
  std::atomic<int> status_;
};

std::shared_ptr<LogUploadService> AddLogUploadService(TestServer& server, int status = 200,
                                                      const std::string& path = kLogUploadPath);

}  // namespace testbed
