#pragma once

#include <cstdint>
#include <string>

#include "signin/foundation/ingest_services.h"

namespace talvo::kvl::internal {

// The analytics sender's POST (installed by InstallTransportServices): one
// request with the headers as given and the stored proxy credentials when
// there are any, sent once; no request for a URL that gives none.
IngestPostAnswer PostIngestRequest(const std::string& url, const StringPairList& headers,
                                   const std::string& body, int32_t timeoutSeconds);

}  // namespace talvo::kvl::internal
