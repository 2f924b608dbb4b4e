#pragma once

#include <cstdint>
#include <string>

namespace platform::net {

// The authorities every TLS connection of the process verifies against, server and HTTPS proxy
// alike: the system's (the bundle file and the folder libcurl was built to read) and, on top,
// the extra authority file when one is configured (TlsSettings). Reading the system's ~150
// authorities from PEM costs tens of milliseconds of CPU (seconds under a sanitizer on a busy
// machine), so it is done once and the store is shared by every connection instead of being
// built by each connection's own context. It carries the verification flags libcurl sets on a
// store of its own (trusted authorities first, and an authority that is not a root may end the
// chain), so a certificate is accepted or refused exactly as before.
//
// One store is kept per extra file, known by its path and the file itself (device, inode, size,
// modification time): a changed setting, or another file put at the same path, gets a store of
// its own and never the one before. A store that cannot be built is not kept: the next
// connection tries again. Thread-safe; a store is built by one connection while any others that
// need it wait.

// Installs the store for `extraCaFile` ("" for none) in an OpenSSL SSL_CTX, which takes its own
// reference. False when it cannot be built: a file missing, unreadable or holding no
// certificate.
bool InstallTrustStore(void* sslContext, const std::string& extraCaFile);

// How many stores the process has built so far, each one a full read of the system's authorities.
uint64_t TrustStoresBuilt();

}  // namespace platform::net
