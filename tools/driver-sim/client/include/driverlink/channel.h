// Connections to the service: plain, or TLS that checks the service's certificate against a CA
// and presents a client certificate when the service requires one.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace driverlink {

struct ChannelSecurity {
  std::string ca_file;      // PEM CA certificates the service's certificate must chain to
  std::string cert_file;    // PEM client certificate chain (with key_file)
  std::string key_file;     // PEM private key of the client certificate
  std::string server_name;  // name the service's certificate must carry; default: the target host
};

// TLS is on when any of the three files is set; without ca_file gRPC's default roots are used.
// A certificate without its key (or the reverse), a server name without TLS, or a file that
// cannot be read is an error that says so.
std::expected<std::shared_ptr<grpc::ChannelCredentials>, std::string> MakeCredentials(
    const ChannelSecurity& security);

// A channel to `target` ("host:port") with `credentials`; `server_name`, when not empty, is the
// name checked against the service's certificate instead of the target's host.
std::shared_ptr<grpc::Channel> NewChannel(const std::string& target,
                                          std::shared_ptr<grpc::ChannelCredentials> credentials,
                                          const std::string& server_name,
                                          grpc::ChannelArguments args = {});

}  // namespace driverlink
