#pragma once

#include <cstddef>
#include <string>

// What a URL the sign-in views finished loading means for the sign-in. The
// identity service ends every sign-in by sending the view to the intercept
// origin (the configuration's "interceptOrigin", an https origin without a
// trailing slash) with the result in the URL.
//
// A URL belongs to that origin only when, parsed, its scheme, host and port
// are the origin's and it carries no user information: compared as text,
// "https://<host>.attacker.example/?device_token=X" would pass for it and
// an attacker's token would become the user's sign-in.
namespace SignInUrls {

enum class Kind {
  kOrdinary,         // a page of the sign-in flow
  kType3,            // "/type3": continue in the type-3 window
  kDelegationStart,  // "/delegation_start": social sign-in goes on in the browser
  kDelegationEnd,    // "/delegation_end": the browser part is over
  kDelegationError,  // "/delegation_error": the browser part failed
  kDeviceToken,      // a result holding "device_token="
  kCode,             // a result holding "code=" (and no device token)
  kError,            // a result holding "error=" (and neither of the above)
  kFavicon,          // exactly the origin's "/favicon.ico"
  kUnidentified,     // anything else on the origin
};

// `url` lies on the intercept origin `origin` (both parsed; an origin that
// does not parse matches nothing).
bool IsInterceptUrl(const std::string& url, const std::string& origin);

// The path tests run in this order, as prefixes: "/type3",
// "/delegation_start", "/delegation_end", "/delegation_error"; any other URL
// of the origin is a result, by "device_token=", then "code=", then "error="
// anywhere in it.
Kind Classify(const std::string& url, const std::string& origin);

// The text after the first `name` (such as "device_token=") up to the next
// "&" or the end; empty without one.
std::string ParameterValue(const std::string& url, const std::string& name);
// Everything after the first "error=", later parameters included.
std::string ErrorText(const std::string& url);
// The text from `length` on: the sign-in views cut at a fixed length, never
// searching. Empty when the URL is not longer than that, never a read past its
// end.
std::string CutAfter(const std::string& url, size_t length);
// The type-3 window's address: the text after origin + "/type3?redirect_uri="
// (cut at that length), percent-decoded (left as it is when it does not
// decode).
std::string Type3Target(const std::string& url, const std::string& origin);
// The device token the type-3 window ends with: the text after origin +
// "/?device_token=" (cut at that length) up to the first "&".
std::string Type3DeviceToken(const std::string& url, const std::string& origin);
// The URL with the value of every "device_token=" and "code=" replaced by
// "<redacted>", for the log: either stands for the user's sign-in.
std::string Redacted(const std::string& url);

}  // namespace SignInUrls
