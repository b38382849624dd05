#pragma once
// The system's trusted root certificates for TLS verification, where
// OpenSSL's default verify paths do not reach them.
#include <openssl/types.h>

namespace burrow::platform {

// On Windows: adds every certificate of the system's "ROOT" store to the
// context's certificate store (an OpenSSL built for Windows reads only
// files, never that store). Elsewhere the default verify paths are the
// system's roots already, and this does nothing. Returns how many
// certificates were added.
int AddSystemRoots(SSL_CTX* ctx);

}  // namespace burrow::platform
