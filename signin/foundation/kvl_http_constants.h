/*
 * Gives the header names and media types of the library's HTTP requests as compile-time texts,
 * inline so that the sources including them share one definition.
 */
#pragma once

// Header names and media types of the library's HTTP requests.

namespace talvo::kvl::internal {

inline constexpr char kHeaderAuthorization[] = "Authorization";
inline constexpr char kHeaderContentType[] = "Content-Type";
inline constexpr char kHeaderAccept[] = "Accept";
inline constexpr char kHeaderRequestId[] = "X-Request-Id";
inline constexpr char kHeaderApiKey[] = "X-Api-Key";
inline constexpr char kHeaderSessionId[] = "X-Session-Id";
// HTTP compares header names without regard to case, so the lower-case spelling names the same
// header as any other.
inline constexpr char kHeaderUserToken[] = "x-user-token";
inline constexpr char kHeaderClientVersion[] = "X-Client-Version";
// Counts the bytes of the body, not its characters.
inline constexpr char kHeaderContentLength[] = "Content-Length";
inline constexpr char kHeaderUserAgent[] = "User-Agent";
inline constexpr char kHeaderRetryAfter[] = "Retry-After";

inline constexpr char kDefaultContentType[] = "application/json";
inline constexpr char kDefaultAccept[] = "application/json";
inline constexpr char kMediaTypeCaCertificate[] = "application/x-x509-ca-cert";

}  // namespace talvo::kvl::internal
