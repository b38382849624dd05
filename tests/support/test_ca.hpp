#pragma once
// Certificates made at test time with the OpenSSL API, for TLS tests that
// must not depend on files in the tree or on the system's roots.
//
//   TestCa ca;                                  // a fresh CA (P-256 keys)
//   auto server = ca.Issue({"localhost"}, {"127.0.0.1"});
//   setenv("SSL_CERT_FILE", ca.WriteCaFile().c_str(), 1);  // trust it
//
// A certificate from another TestCa is one the client does not trust; one
// issued for other names is one for the wrong host.
#include <string>
#include <vector>

namespace burrow::test {

struct CertAndKey {
  std::string certPem;  // the leaf certificate
  std::string keyPem;   // its private key
};

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CaPem() const { return caPem_; }

  // A server certificate signed by this CA, valid for the DNS names and IP
  // addresses given (subjectAltName), for one day.
  CertAndKey Issue(const std::vector<std::string>& dnsNames,
                   const std::vector<std::string>& ipAddresses) const;

  // Writes the CA certificate to a new file in the system's temporary
  // folder and returns its full path; the file is removed when the TestCa
  // goes.
  std::string WriteCaFile();

 private:
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  std::string caPem_;
  std::vector<std::string> files_;
};

}  // namespace burrow::test
