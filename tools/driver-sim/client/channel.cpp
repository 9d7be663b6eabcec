// Channel credentials from PEM files, and channels with an optional server-name override.
#include "driverlink/channel.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <grpcpp/create_channel.h>

namespace driverlink {
namespace {

// Builds the two things a client needs to reach a server: credentials, then a channel that uses
// them. MakeCredentials decides between plaintext and TLS from which file names are set, and loads
// the PEM files through ReadFile, whose messages name the file at fault. It only validates the
// server name; the caller must also pass that name to NewChannel for it to take effect.
std::expected<std::string, std::string> ReadFile(const char* what, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(what) + " " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().empty()) return std::unexpected(std::string(what) + " " + path + " is empty");
  return text.str();
}

}  // namespace

std::expected<std::shared_ptr<grpc::ChannelCredentials>, std::string> MakeCredentials(
    const ChannelSecurity& security) {
  // Any one of the three files turns TLS on.
  const bool tls =
      !security.ca_file.empty() || !security.cert_file.empty() || !security.key_file.empty();
  if (!tls) {
    if (!security.server_name.empty()) return std::unexpected("a server name needs TLS");
    return grpc::InsecureChannelCredentials();
  }
  // True when exactly one of the two is set. Past this point, a certificate name implies a key
  // name.
  if (security.cert_file.empty() != security.key_file.empty()) {
    return std::unexpected("a client certificate needs its key, and a key its certificate");
  }
  grpc::SslCredentialsOptions ssl;
  // Without a CA file the root certificates stay empty, and gRPC falls back to its default roots.
  if (!security.ca_file.empty()) {
    auto ca = ReadFile("CA file", security.ca_file);
    if (!ca) return std::unexpected(ca.error());
    ssl.pem_root_certs = std::move(*ca);
  }
  if (!security.cert_file.empty()) {
    auto cert = ReadFile("certificate file", security.cert_file);
    if (!cert) return std::unexpected(cert.error());
    auto key = ReadFile("key file", security.key_file);
    if (!key) return std::unexpected(key.error());
    ssl.pem_cert_chain = std::move(*cert);
    ssl.pem_private_key = std::move(*key);
  }
  return grpc::SslCredentials(ssl);
}

std::shared_ptr<grpc::Channel> NewChannel(const std::string& target,
                                          std::shared_ptr<grpc::ChannelCredentials> credentials,
                                          const std::string& server_name,
                                          grpc::ChannelArguments args) {
  // The server's certificate is then checked against this name instead of the target's host, which
  // helps when the target is a bare IP address.
  if (!server_name.empty()) args.SetSslTargetNameOverride(server_name);
  return grpc::CreateCustomChannel(target, std::move(credentials), args);
}

}  // namespace driverlink
