#pragma once

#include <filesystem>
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

 private:
  TestCa(std::filesystem::path dir, std::string name, CertificateFiles files)
      : dir_(std::move(dir)), name_(std::move(name)), files_(std::move(files)) {}

  std::filesystem::path dir_;
  std::string name_;
  CertificateFiles files_;
};

}  // namespace wattlark::testing
