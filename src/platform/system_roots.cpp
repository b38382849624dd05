#ifdef _WIN32
// The Windows headers come first: wincrypt.h defines macros (X509_NAME and
// others) that clash with OpenSSL's names, and OpenSSL's headers undefine
// them only when they are read after it.
#include <windows.h>
#include <wincrypt.h>
#endif

#include "platform/system_roots.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace burrow::platform {

#ifdef _WIN32
int AddSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (!system) return 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;  // a certificate OpenSSL cannot read cannot anchor a chain either
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  CertCloseStore(system, 0);
  // Unreadable entries and duplicates of roots already loaded leave errors
  // on the thread's queue; a later handshake must not report them as its own.
  ERR_clear_error();
  return added;
}
#else
int AddSystemRoots(SSL_CTX*) { return 0; }
#endif

}  // namespace burrow::platform
