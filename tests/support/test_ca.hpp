#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace wattlark::testing {

// A certificate and its private key, as PEM files.
struct CertificateFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A throw-away certificate authority made with the openssl CLI (EC P-256
// keys, valid for two days), for TLS tests. Point SSL_CERT_FILE at CertPath()
// (see ScopedEnv) to make clients trust it; the system's store is never touched.
class TestCa {
 public:
  // Makes the CA's key and self-signed certificate in `dir`, which must
  // outlive the object. `name` is its common name and the files' stem.
  static Result<TestCa> Create(const std::filesystem::path& dir, std::string name = "test-ca");

  const std::filesystem::path& CertPath() const { return files_.cert; }
  const std::filesystem::path& KeyPath() const { return files_.key; }

  // A server certificate signed by this CA, for the DNS names and IP
  // addresses given as its subject alternative names (what clients check).
  Result<CertificateFiles> IssueServer(const std::string& name,
                                       const std::vector<std::string>& dnsNames,
                                       const std::vector<std::string>& ipAddresses = {}) const;

  // `server` (issued by this CA) with this CA's certificate appended, the
  // way a broker configured to send its whole chain presents itself.
  Result<CertificateFiles> WithChain(const CertificateFiles& server) const;

 private:
  TestCa(std::filesystem::path dir, std::string name, CertificateFiles files)
      : dir_(std::move(dir)), name_(std::move(name)), files_(std::move(files)) {}

  std::filesystem::path dir_;
  std::string name_;
  CertificateFiles files_;
};

// A server certificate that signs itself, no authority behind it, for the
// DNS names and IP addresses given. Clients trust it by trusting it alone.
Result<CertificateFiles> SelfSignedServer(const std::filesystem::path& dir, const std::string& name,
                                          const std::vector<std::string>& dnsNames,
                                          const std::vector<std::string>& ipAddresses = {});

// Adds to `folder` the links named by subject hash through which OpenSSL
// looks certificates up in an SSL_CERT_DIR (openssl rehash); without them
// the folder's certificates are never found.
std::optional<Error> HashForOpenSsl(const std::filesystem::path& folder);

}  // namespace wattlark::testing
