/*
 * Makes test certificates by writing openssl configuration files and running the openssl command
 * on them. The files made for one name share that name as their stem within a directory, so using
 * a name again there overwrites the earlier ones. A CA signs itself first; server certificates
 * then go through a signing request that its key and certificate answer, or sign themselves in a
 * single command. Each step hands its error straight back, so a later command never runs on the
 * output of a failed one.
 */
#include "support/test_ca.hpp"

#include <fstream>
#include <iterator>

#include "support/run_command.hpp"

namespace wattlark::testing {

namespace {

std::optional<Error> writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) return Error("write " + path.string() + " failed");
  return std::nullopt;
}

// Takes the arguments by value because it puts the program name in front of them; callers pass
// only the subcommand and its options.
std::optional<Error> openssl(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return RunCommand(args, dir / "openssl.log");
}

// Appended to each req command here, so that it makes a new P-256 key along with its output.
// -nodes leaves the key file unencrypted; otherwise openssl would ask for a passphrase.
const std::vector<std::string> kNewEcKey = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};

// The request configuration of a server certificate: its name, and in the
// "server" section the extensions a TLS client checks.
Result<std::filesystem::path> writeServerConfig(const std::filesystem::path& dir,
                                                const std::string& name,
                                                const std::vector<std::string>& dnsNames,
                                                const std::vector<std::string>& ipAddresses) {
  const auto config = dir / (name + ".cnf");
  std::string altNames;
  for (const auto& dns : dnsNames)
    altNames += (altNames.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ipAddresses)
    altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
  // Nothing in [req] points to the "server" section, so its extensions reach a certificate only
  // when the command names it with -extensions server, as both callers do. The same file serves as
  // -config for req and as -extfile for x509.
  if (auto error = writeFile(config,
                             "[req]\n"
                             "prompt = no\n"
                             "distinguished_name = dn\n"
                             "[dn]\n"
                             "CN = " +
                                 name +
                                 "\n"
                                 "[server]\n"
                                 "basicConstraints = critical,CA:FALSE\n"
                                 "keyUsage = critical,digitalSignature\n"
                                 "extendedKeyUsage = serverAuth\n"
                                 "authorityKeyIdentifier = keyid\n"
                                 "subjectAltName = " +
                                 altNames + "\n");
      error) {
    return Fail(*error);
  }
  return config;
}

}  // namespace

Result<TestCa> TestCa::Create(const std::filesystem::path& dir, std::string name) {
  CertificateFiles files{dir / (name + ".crt"), dir / (name + ".key")};
  // Here x509_extensions does name the "ca" section, so the command needs no -extensions. The
  // subjectKeyIdentifier gives the CA the key id that authorityKeyIdentifier = keyid in a server
  // certificate refers to.
  const auto config = dir / (name + ".cnf");
  // Our own configuration, so that the system's openssl.cnf adds nothing.
  if (auto error = writeFile(config,
                             "[req]\n"
                             "prompt = no\n"
                             "distinguished_name = dn\n"
                             "x509_extensions = ca\n"
                             "[dn]\n"
                             "CN = " +
                                 name +
                                 "\n"
                                 "[ca]\n"
                                 "basicConstraints = critical,CA:TRUE\n"
                                 "keyUsage = critical,keyCertSign,cRLSign\n"
                                 "subjectKeyIdentifier = hash\n");
      error) {
    return Fail(*error);
  }
  // With -x509, req writes a self-signed certificate instead of a request, so key and certificate
  // come from one command.
  std::vector<std::string> args = {
      "req", "-x509",   "-config",          config.string(), "-days",
      "2",   "-keyout", files.key.string(), "-out",          files.cert.string()};
  args.insert(args.end(), kNewEcKey.begin(), kNewEcKey.end());
  if (auto error = openssl(dir, args)) return Fail(*error);
  return TestCa(dir, std::move(name), std::move(files));
}

// Works in two commands: the first makes the server's key and a request, the second has the CA
// sign that request. `name` must differ from the CA's own name, because both write .crt, .key and
// .cnf files in dir_ and the server's would replace the CA's.
Result<CertificateFiles> TestCa::IssueServer(const std::string& name,
                                             const std::vector<std::string>& dnsNames,
                                             const std::vector<std::string>& ipAddresses) const {
  CertificateFiles files{dir_ / (name + ".crt"), dir_ / (name + ".key")};
  const auto request = dir_ / (name + ".csr");
  auto config = writeServerConfig(dir_, name, dnsNames, ipAddresses);
  if (!config) return Fail(config.error());
  std::vector<std::string> args = {
      "req",  "-new",          "-config", config->string(), "-keyout", files.key.string(),
      "-out", request.string()};
  args.insert(args.end(), kNewEcKey.begin(), kNewEcKey.end());
  if (auto error = openssl(dir_, args)) return Fail(*error);
  // The request carries only the name and public key, so the extensions are given again here, from
  // the configuration file; without them the certificate would lack the alternative names that
  // clients check. -CAcreateserial makes the CA's serial number file when there is none yet.
  if (auto error =
          openssl(dir_, {"x509", "-req", "-in", request.string(), "-CA", files_.cert.string(),
                         "-CAkey", files_.key.string(), "-CAcreateserial", "-days", "2", "-extfile",
                         config->string(), "-extensions", "server", "-out", files.cert.string()});
      error) {
    return Fail(*error);
  }
  return files;
}

Result<CertificateFiles> TestCa::WithChain(const CertificateFiles& server) const {
  const auto chain = dir_ / (server.cert.stem().string() + "-chain.crt");
  std::string text;
  // The order matters: a TLS server presents its own certificate first, followed by the one that
  // issued it.
  for (const auto& part : {server.cert, files_.cert}) {
    std::ifstream in(part);
    if (!in) return Fail(Error("read " + part.string() + " failed"));
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  if (auto error = writeFile(chain, text)) return Fail(*error);
  // The key stays the server's, since it belongs to the first certificate of the chain.
  return CertificateFiles{chain, server.key};
}

Result<CertificateFiles> SelfSignedServer(const std::filesystem::path& dir, const std::string& name,
                                          const std::vector<std::string>& dnsNames,
                                          const std::vector<std::string>& ipAddresses) {
  CertificateFiles files{dir / (name + ".crt"), dir / (name + ".key")};
  auto config = writeServerConfig(dir, name, dnsNames, ipAddresses);
  if (!config) return Fail(config.error());
  // Combines -x509 with the "server" section, so the result has the same extensions as a CA-issued
  // certificate, CA:FALSE included, but is signed with its own key.
  std::vector<std::string> args = {
      "req",   "-x509", "-config", config->string(),   "-extensions", "server",
      "-days", "2",     "-keyout", files.key.string(), "-out",        files.cert.string()};
  args.insert(args.end(), kNewEcKey.begin(), kNewEcKey.end());
  if (auto error = openssl(dir, args)) return Fail(*error);
  return files;
}

// The links cover the certificates present at the time of the call, so run it again after adding
// one to the folder.
std::optional<Error> HashForOpenSsl(const std::filesystem::path& folder) {
  return openssl(folder, {"rehash", folder.string()});
}

}  // namespace wattlark::testing
