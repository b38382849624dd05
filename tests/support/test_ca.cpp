/*
 * Builds a certificate authority in memory with OpenSSL. The constructor creates a P-256 key and a
 * self-signed CA certificate, kept as opaque pointers and freed in the destructor. Issue signs a
 * fresh leaf key's certificate with the CA key and returns both as PEM. WriteCaFile writes the CA
 * PEM to a new temporary file, which the destructor removes. Any failing OpenSSL step throws
 * std::runtime_error through Check.
 */
#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace burrow::test {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  return key;
}

long NextSerial() {
  // A process-wide atomic counter starting at 1 gives every certificate from every TestCa, on any
  // thread, a distinct serial.
  static std::atomic<long> serial{1};
  return serial++;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving the issuer lets "keyid" copy the authority key identifier from the issuer's subject key
  // identifier; for a self-signed certificate the issuer is the certificate itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // X509_add_ext keeps its own copy, so the extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
              bool isCa, const std::string& altNames) {
  X509* cert = X509_new();
  Check(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), NextSerial());
  // Validity runs from one hour before issue to one day after, a 25-hour window.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (isCa) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    // An empty list leaves the certificate with no subjectAltName at all.
    if (!altNames.empty()) AddExtension(cert, signer, NID_subject_alt_name, altNames);
  }
  Check(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // Memory BIO data is not NUL-terminated, so the returned size sets the length; the copy outlives
  // BIO_free.
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCa::TestCa() {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "Burrowlink Test CA", nullptr, nullptr, true, {});
  key_ = key;
  cert_ = cert;
  caPem_ = CertPem(cert);
}

TestCa::~TestCa() {
  for (const auto& path : files_) std::remove(path.c_str());
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

CertAndKey TestCa::Issue(const std::vector<std::string>& dnsNames,
                         const std::vector<std::string>& ipAddresses) const {
  std::string alt;
  for (const auto& dns : dnsNames) alt += (alt.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : ipAddresses) alt += (alt.empty() ? "" : ",") + std::string("IP:") + ip;
  EVP_PKEY* key = NewKey();
  // The common name is the first DNS name, or "server" when none is given.
  X509* cert = NewCert(key, dnsNames.empty() ? "server" : dnsNames.front(),
                       static_cast<X509*>(cert_), static_cast<EVP_PKEY*>(key_), false, alt);
  CertAndKey out{CertPem(cert), KeyPem(key)};
  // The PEM strings hold everything returned, so the leaf certificate and key are freed here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string TestCa::WriteCaFile() {
  // The system's temporary folder, named in full: on Windows that includes
  // the drive, where "/tmp/..." would mean \tmp on whatever drive is
  // current for the process that opens the file.
  std::string path = (std::filesystem::temp_directory_path() / "burrow-test-ca-XXXXXX").string();
  // mkstemp rewrites the XXXXXX in path's buffer, so path then names the file it created.
  int fd = mkstemp(path.data());
  Check(fd >= 0, "temporary file");
  ssize_t written = write(fd, caPem_.data(), caPem_.size());
  close(fd);
  // The descriptor is closed before the check, so a short write throws without leaking it.
  Check(written == static_cast<ssize_t>(caPem_.size()), "writing the CA file");
  files_.emplace_back(path);
  return path;
}

}  // namespace burrow::test
