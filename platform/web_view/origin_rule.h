#pragma once

#include <optional>
#include <string>

// The installer's web origin for its local page. A view made with such an
// origin shows the bundle's local pages at it: the page's own address lies on
// that origin, so the engine puts it in the Origin header of the page's
// requests and the servers' CORS answers are checked against it, while what
// the page asks of its own origin is served from the bundle's files, never
// from the network. The rules below are shared by the view and the web
// process's extension.
namespace platform::web {

// The value to put into a request's Origin header, or nothing to keep it:
// `configured` when it is not empty and the request has no Origin header
// (`current` absent), or one that contains "file:", or the local page scheme's
// own origin (local_resources.h). Any other origin stays.
std::optional<std::string> OriginFor(const std::optional<std::string>& current,
                                     const std::string& configured);

// `configured` as a bare http or https origin, "scheme://host[:port]" with the
// scheme and host in lower case and a default port left out, as the engine
// spells it; nothing for anything else (a path, a query, user information, no
// host, another scheme).
std::optional<std::string> BareOrigin(const std::string& configured);

// The address at the bare origin `origin` of the local page address `url`
// ("vandry://resources/a?b" becomes origin + "/a?b"); nothing when `url` is no
// local page address.
std::optional<std::string> AddressAtOrigin(const std::string& url, const std::string& origin);

// The local page address of an address at the bare origin `origin` (the
// reverse of AddressAtOrigin); nothing when `url` lies elsewhere.
std::optional<std::string> LocalAddressAt(const std::string& url, const std::string& origin);

}  // namespace platform::web
