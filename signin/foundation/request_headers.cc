/*
 * Builds header lists for HTTP requests and reads the outcome of a sign-in from its result URL.
 * The authorized variant puts Authorization first and then adds either the caller's extra headers
 * or the common set, not both. The builders only append, so what the list already held stays in
 * front. The result parser looks for a token first and only then for an error, both through the
 * same query lookup.
 */
#include "signin/foundation/request_headers.h"

#include <new>

#include "signin/foundation/kvl_http_constants.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/unique_id.h"

namespace talvo::kvl::internal {

void CreateRequestId(std::string& requestId) {
  requestId = "Req-Id-" + CreateUniqueId();
}

void AppendHeader(const std::string& name, const std::string& value, StringPairList& headers) {
  try {
    // Running out of memory costs this one header; the exception does not reach the caller, and
    // the request is built without the pair.
    headers.emplace_back(name, value);
  } catch (const std::bad_alloc&) {
  }
}

void BuildCommonHeaders(StringPairList& headers, const std::string& clientId,
                        const std::string& contentType, const std::string& accept) {
  KvlLibContext* context = KvlLibContext::GetInstance();
  std::string requestId;
  CreateRequestId(requestId);
  std::string userAgent;
  if (auto config = context->GetAppConfig())
    userAgent = config->GetUserAgent();
  AppendHeader(kHeaderApiKey, clientId, headers);
  AppendHeader(kHeaderRequestId, requestId, headers);
  AppendHeader(kHeaderContentType, contentType.empty() ? kDefaultContentType : contentType,
               headers);
  AppendHeader(kHeaderAccept, accept.empty() ? kDefaultAccept : accept, headers);
  AppendHeader(kHeaderSessionId, context->GetSessionId()->GetValue(), headers);
  AppendHeader(kHeaderUserAgent, userAgent, headers);
}

void BuildAuthorizedHeaders(StringPairList& headers, const std::string& token,
                            const std::string& clientId,
                            const std::unordered_map<std::string, std::string>& extraHeaders) {
  auto given = extraHeaders.find(kHeaderAuthorization);
  // An empty Authorization among the extra headers does not count as given, so the token is used
  // instead.
  const std::string authorization =
      given != extraHeaders.end() && !given->second.empty() ? given->second : "Bearer " + token;
  AppendHeader(kHeaderAuthorization, authorization, headers);
  if (extraHeaders.empty()) {
    BuildCommonHeaders(headers, clientId, "", "");
    return;
  }
  for (const auto& [name, value] : extraHeaders)
    AppendHeader(name, value, headers);
}

std::string GetUrlParameter(const std::string& url, const std::string& name) {
  const size_t question = url.find('?');
  if (question == std::string::npos)
    return {};
  const size_t end = url.find('#', question + 1);
  const std::string query =
      url.substr(question + 1, end == std::string::npos ? std::string::npos : end - question - 1);
  // Whole names only: a parameter whose name merely ends in `name` must not
  // hand over its value.
  size_t start = 0;
  // `start` may equal the query's length, as after a trailing "&"; the pair is then empty and is
  // skipped for want of an "=". Looking for "id" in "?xid=1&id=2#top", the query is "xid=1&id=2":
  // the name "xid" differs, `start` moves to 6, and "id=2" gives "2". The first match wins.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos)
      amp = query.size();
    const std::string pair = query.substr(start, amp - start);
    const size_t equals = pair.find('=');
    if (equals != std::string::npos && pair.compare(0, equals, name) == 0 && equals == name.size())
      return pair.substr(equals + 1);
    start = amp + 1;
  }
  return {};
}

int32_t ParseAuthorizationResultUrl(const std::string& url, std::string& deviceToken) {
  std::string token = GetUrlParameter(url, "device_token");
  // A device_token that is present but empty counts as absent, so the error decides.
  if (!token.empty()) {
    deviceToken = std::move(token);
    return 0;
  }
  static constexpr const char* kErrors[] = {"access_denied",          "invalid_request",
                                            "invalid_client",         "unauthorized_client",
                                            "unsupported_grant_type", "invalid_scope"};
  const std::string error = GetUrlParameter(url, "error");
  for (int32_t i = 0; i < 6; ++i) {
    // The position in the table fixes the code: "invalid_client" is found at i = 2 and gives 3. A
    // new entry would need the loop bound and the fallback of 7 to change with it.
    if (error == kErrors[i])
      return i + 1;
  }
  return 7;
}

}  // namespace talvo::kvl::internal
