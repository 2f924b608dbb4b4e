/*
 * Sends one POST and packs the outcome into an answer. When no request object can be built,
 * requestMade is not set and the answer goes back as constructed; otherwise it carries the send
 * status, HTTP code and body.
 */
#include "signin/transport/ingest_post.h"

#include "signin/foundation/kvl_lib_context.h"
#include "signin/transport/http_request.h"
#include "signin/transport/storage_manager.h"

namespace talvo::kvl::internal {

IngestPostAnswer PostIngestRequest(const std::string& url, const StringPairList& headers,
                                   const std::string& body, int32_t timeoutSeconds) {
  IngestPostAnswer answer;
  std::unique_ptr<HttpRequest> request = HttpRestConnectorForPost(url, headers, {}, body);
  if (!request)
    return answer;
  answer.requestMade = true;
  // Credentials are optional: without a storage manager, or when reading them returns nonzero, the
  // request is still sent.
  if (StorageManagerPtr storage = KvlLibContext::GetInstance()->CreateStorageManager()) {
    std::string user, password;
    if (storage->GetProxyCredentials(user, password) == 0)
      request->SetProxyCredentials(user, password);
  }
  HttpRestResponseData response;
  int32_t timeout = timeoutSeconds;
  answer.status = HttpRequest::SendHttpRequestSync(request.get(), response, timeout, 0);
  // Stays -1 if the send fills in no response code.
  answer.httpCode = response.responseCode;
  answer.body = response.body;
  return answer;
}

}  // namespace talvo::kvl::internal
