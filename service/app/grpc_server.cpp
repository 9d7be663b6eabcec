// gRPC server options from the configuration, start (plain or TLS) and graceful stop.
#include "service/app/grpc_server.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <sstream>
#include <vector>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>

#include "base/thread_name.h"
#include "service/http/server.h"

namespace app {
namespace {

// The whole file at `path`; the error names the setting it came from.
errors::Result<std::string> ReadPem(const char* setting, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return errors::Fail(errors::Error::Newf("App.Server.GRPC.{}: cannot read {}: {}", setting, path,
                                            std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().empty()) {
    return errors::Fail(errors::Error::Newf("App.Server.GRPC.{}: {} is empty", setting, path));
  }
  return text.str();
}

std::shared_ptr<grpc::ServerCredentials> Credentials(const std::optional<GrpcTls>& tls) {
  if (!tls) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = tls->client_ca;
  ssl.pem_key_cert_pairs.push_back({tls->private_key, tls->cert_chain});
  return grpc::SslServerCredentials(ssl);
}

}  // namespace

errors::Result<GrpcServerOptions> GrpcServerOptionsFrom(const config::GRPCSection& section) {
  GrpcServerOptions options{section.Host, static_cast<int>(section.Port), section.Limit, {}};
  const std::pair<const char*, const std::string*> files[] = {
      {"CertFile", &section.CertFile},
      {"KeyFile", &section.KeyFile},
      {"ClientCAFile", &section.ClientCAFile}};
  std::vector<std::string> set, missing;
  for (const auto& [name, value] : files) (value->empty() ? missing : set).push_back(name);
  if (set.empty()) return options;
  if (!missing.empty()) {
    return errors::Fail(errors::Error::Newf(
        "gRPC TLS needs App.Server.GRPC.CertFile, KeyFile and ClientCAFile together: {} set, "
        "{} missing",
        fmt::join(set, ", "), fmt::join(missing, ", ")));
  }
  GrpcTls tls;
  std::string* into[] = {&tls.cert_chain, &tls.private_key, &tls.client_ca};
  for (size_t i = 0; i < 3; ++i) {
    auto pem = ReadPem(files[i].first, *files[i].second);
    if (!pem) return errors::Fail(pem.error());
    *into[i] = std::move(*pem);
  }
  options.tls = std::move(tls);
  return options;
}

int64_t GrpcMessageLimitBytes(int64_t limit_mib) {
  return (limit_mib > 0 ? limit_mib : 16) * 1024 * 1024;
}

GrpcServer::GrpcServer(GrpcServerOptions options,
                       std::function<void(grpc::ServerBuilder&)> register_services)
    : options_(std::move(options)), register_services_(std::move(register_services)) {}

GrpcServer::~GrpcServer() { Stop(std::chrono::seconds(0)); }

errors::Status GrpcServer::Start() {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  std::string host = options_.host.empty() ? "0.0.0.0" : options_.host;
  std::string address = http::JoinHostPort(host, options_.port);
  builder.AddListeningPort(address, Credentials(options_.tls), &port_);
  int limit = static_cast<int>(GrpcMessageLimitBytes(options_.limit_mib));
  builder.SetMaxReceiveMessageSize(limit);
  builder.SetMaxSendMessageSize(limit);
  // Unary handlers block (databases, the platform, drivers), so each call in flight holds a
  // sync-server thread. gRPC keeps two idle threads by default and ends every other one when its
  // call is done: under steady load that creates and ends a thread per call. Keep more.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 256);
  if (register_services_) register_services_(builder);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    if (options_.tls) {
      return errors::Fail(errors::Error::Newf(
          "listen tcp {}: cannot listen with TLS (is the certificate a PEM chain matching the "
          "key, and the client CA file PEM certificates?)",
          address));
    }
    return errors::Fail(errors::Error::Newf("listen tcp {}: cannot listen", address));
  }
  return {};
}

void GrpcServer::Stop(std::chrono::seconds grace) {
  if (!server_) return;
  // Shutdown cancels the calls at the deadline but still waits for their handlers to return: a
  // handler waiting on work of its own (a command's retries) hears of it through the hook.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread grace_timer([&] {
    base::NameThisThread("grpc-grace");
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, grace, [&] { return stopped; })) return;
    if (grace_end_) grace_end_();
  });
  std::thread ender;
  if (shutdown_) {
    ender = std::thread([hook = shutdown_, until = std::chrono::steady_clock::now() + grace] {
      base::NameThisThread("grpc-drain");
      hook(until);
    });
  }
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
  if (ender.joinable()) ender.join();
  {
    std::lock_guard lock(mu);
    stopped = true;
  }
  cv.notify_all();
  grace_timer.join();
  server_.reset();
}

}  // namespace app
