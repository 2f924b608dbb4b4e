/*
 * Keeps two process-wide function pointers, one for the POST and one for the access token, and
 * forwards calls to whichever is installed. Installing null takes a function out again, after
 * which callers get a fixed failure answer.
 */
#include "signin/foundation/ingest_services.h"

#include <atomic>

#include "signin/foundation/kvl_status_code.h"

namespace talvo::kvl::internal {
namespace {

std::atomic<IngestPoster> g_poster{nullptr};
std::atomic<IngestAccessTokenSource> g_tokenSource{nullptr};

}  // namespace

void InstallIngestPoster(IngestPoster poster) {
  g_poster.store(poster);
}

void InstallIngestAccessTokenSource(IngestAccessTokenSource source) {
  g_tokenSource.store(source);
}

IngestPostAnswer PostIngestThroughTransport(const std::string& url, const StringPairList& headers,
                                            const std::string& body, int32_t timeoutSeconds) {
  // Loaded once into a local, so a concurrent install of null cannot fall between the test and the
  // call.
  if (IngestPoster poster = g_poster.load())
    return poster(url, headers, body, timeoutSeconds);
  return {};
}

int32_t GetIngestAccessTokenFromIdentity(std::string& token) {
  if (IngestAccessTokenSource source = g_tokenSource.load())
    return source(token);
  // `token` is left as the caller passed it.
  return static_cast<int32_t>(KvlStatusCode::QisUnknownError);
}

}  // namespace talvo::kvl::internal
