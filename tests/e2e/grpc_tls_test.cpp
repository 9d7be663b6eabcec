// TLS on the gRPC server with required client certificates, with certificates made by openssl
// for each run: a driver-sim presenting a certificate of the configured CA registers and answers
// requests; one without a certificate, with a certificate of another CA, or without TLS at all
// is refused and never registered; a partial TLS configuration stops the start.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/driver.grpc.pb.h"
#include "internal/router/router.h"
#include "service/app/grpc_server.h"
#include "tests/e2e/driver_sim_process.h"
#include "tests/e2e/service_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using simproc::StopSim;
using ::testing::HasSubstr;
using testsupport::Process;

// Certificates of one run: a CA, a server certificate for 127.0.0.1 and localhost and a client
// certificate of that CA, and a client certificate of another CA.
struct Pki {
  std::string dir;
  std::string Path(const std::string& name) const { return dir + "/" + name; }
};

void Openssl(const Pki& pki, const std::string& args) {
  std::string cmd = "cd '" + pki.dir + "' && openssl " + args + " >>openssl.log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A self-signed CA `name`.pem / `name`.key.
void MakeCa(const Pki& pki, const std::string& name) {
  Openssl(pki, fmt::format("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-days 2 -subj /CN={0} -keyout {0}.key -out {0}.pem",
                           name));
}

// `name`.pem / `name`.key signed by `ca`, with the extensions in `ext` (may be empty).
void MakeLeaf(const Pki& pki, const std::string& name, const std::string& ca,
              const std::string& ext) {
  Openssl(pki, fmt::format("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-subj /CN={0} -keyout {0}.key -out {0}.csr",
                           name));
  std::ofstream(pki.Path(name + ".ext")) << ext << "\n";
  Openssl(pki, fmt::format("x509 -req -in {0}.csr -CA {1}.pem -CAkey {1}.key -CAcreateserial "
                           "-days 2 -extfile {0}.ext -out {0}.pem",
                           name, ca));
}

class GrpcTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki{testsupport::TempDir()};
    MakeCa(*pki_, "ca");
    MakeCa(*pki_, "other-ca");
    MakeLeaf(*pki_, "server", "ca",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth");
    MakeLeaf(*pki_, "client", "ca", "extendedKeyUsage=clientAuth");
    MakeLeaf(*pki_, "stranger", "other-ca", "extendedKeyUsage=clientAuth");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pki_ != nullptr && std::ifstream(pki_->Path("stranger.pem")).good())
        << "certificates were not made; see " << (pki_ ? pki_->Path("openssl.log") : "");
  }

  static std::map<std::string, std::string> TlsSettings() {
    return {{"App.Server.GRPC.CertFile", pki_->Path("server.pem")},
            {"App.Server.GRPC.KeyFile", pki_->Path("server.key")},
            {"App.Server.GRPC.ClientCAFile", pki_->Path("ca.pem")}};
  }

  // The service binary with `env` added to its environment; waits for its HTTP port while it
  // runs.
  static std::unique_ptr<Process> StartWithEnv(const ServiceConfig& cfg,
                                               std::map<std::string, std::string> env) {
    auto proc =
        std::make_unique<Process>(testsupport::BinaryPath("cmd/driver/driver"),
                                  std::vector<std::string>{"-c", WriteConfig(cfg)}, std::move(env));
    std::string url = fmt::format("http://127.0.0.1:{}/driver/health-probe", cfg.http_port);
    for (int i = 0; i < 300 && proc->Running(); ++i) {
      if (testsupport::HttpRequest("GET", url, "", {}, 500).status != 0) break;
      usleep(50 * 1000);
    }
    return proc;
  }

  // A driver-sim of service id `id` connecting to 127.0.0.1:`port` with `tls` options.
  static std::unique_ptr<Process> Sim(int port, const std::string& id,
                                      std::vector<std::string> tls) {
    std::vector<std::string> args = {"--target", "127.0.0.1:" + std::to_string(port), "--project",
                                     "tls-project", "--driver-id", "modbus", "--service-id", id,
                                     "--health-interval", "300", "--on", "all=echo",
                                     // No instance is stored for these sims, and the service
                                     // admits a start stream only for a stored instance.
                                     "--streams", "schema,run,writeTag,batchRun,debug"};
    args.insert(args.end(), tls.begin(), tls.end());
    return std::make_unique<Process>(testsupport::BinaryPath("tools/driver-sim/driver-sim"), args);
  }

  // The sim options of a client presenting `cert` (empty: none).
  static std::vector<std::string> ClientTls(const std::string& cert) {
    std::vector<std::string> out = {"--tls-ca", pki_->Path("ca.pem")};
    if (!cert.empty()) {
      out.insert(out.end(),
                 {"--tls-cert", pki_->Path(cert + ".pem"), "--tls-key", pki_->Path(cert + ".key")});
    }
    return out;
  }

  // HealthCheck of `id` over a connection with the good client certificate.
  static driver::HealthCheckResponse Health(int port, const std::string& id) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = Read(pki_->Path("ca.pem"));
    ssl.pem_cert_chain = Read(pki_->Path("client.pem"));
    ssl.pem_private_key = Read(pki_->Path("client.key"));
    auto stub = driver::DriverService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(ssl)));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    driver::HealthCheckRequest req;
    req.set_service(id);
    driver::HealthCheckResponse res;
    auto status = stub->HealthCheck(&ctx, req, &res);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return res;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static ServiceConfig Config(const char* name) {
    ServiceConfig cfg;
    cfg.server_name = fmt::format("{}-{}", name, ::getpid());
    cfg.http_port = testsupport::FreePort();
    cfg.grpc_port = testsupport::FreePort();
    return cfg;
  }

  static Pki* pki_;
};

Pki* GrpcTlsTest::pki_ = nullptr;

TEST_F(GrpcTlsTest, OnlyClientsWithACertificateOfTheConfiguredCaAreServed) {
  auto cfg = Config("grpc-tls");
  auto service = StartWithEnv(cfg, TlsSettings());
  ASSERT_TRUE(service->Running()) << service->Output();

  struct Case {
    std::string name;
    std::vector<std::string> tls;
    bool served;
  };
  const Case cases[] = {
      {"good", ClientTls("client"), true},
      {"good-by-name",
       [] {
         auto tls = ClientTls("client");
         tls.insert(tls.end(), {"--tls-server-name", "localhost"});
         return tls;
       }(),
       true},
      {"no-certificate", ClientTls(""), false},
      {"other-ca", ClientTls("stranger"), false},
      {"plain", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "tls-" + c.name;
    auto sim = Sim(cfg.grpc_port, id, c.tls);
    if (c.served) {
      ASSERT_TRUE(sim->WaitForOutput("ready " + id, 10s)) << sim->Output() << service->Output();
      EXPECT_TRUE(sim->WaitForOutput("health " + id + " SERVING []", 10s)) << sim->Output();
      EXPECT_EQ(Health(cfg.grpc_port, id).status(), driver::HealthCheckResponse::SERVING);
    } else {
      ASSERT_TRUE(sim->WaitForOutput("ended " + id + " run UNAVAILABLE", 10s)) << sim->Output();
      EXPECT_THAT(sim->Output(), ::testing::Not(HasSubstr("ready " + id)));
      EXPECT_EQ(Health(cfg.grpc_port, id).status(), driver::HealthCheckResponse::SERVICE_UNKNOWN);
    }
    StopSim(*sim);
  }
  EXPECT_TRUE(service->Running()) << service->Output();
}

TEST_F(GrpcTlsTest, APartialOrUnreadableTlsConfigurationStopsTheStart) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{{"App.Server.GRPC.CertFile", pki_->Path("server.pem")}},
       "gRPC TLS needs App.Server.GRPC.CertFile, KeyFile and ClientCAFile together: CertFile "
       "set, KeyFile, ClientCAFile missing"},
      {{{"App.Server.GRPC.KeyFile", pki_->Path("server.key")},
        {"App.Server.GRPC.ClientCAFile", pki_->Path("ca.pem")}},
       "gRPC TLS needs App.Server.GRPC.CertFile, KeyFile and ClientCAFile together: KeyFile, "
       "ClientCAFile set, CertFile missing"},
      {{{"App.Server.GRPC.CertFile", pki_->Path("server.pem")},
        {"App.Server.GRPC.KeyFile", pki_->Path("missing.key")},
        {"App.Server.GRPC.ClientCAFile", pki_->Path("ca.pem")}},
       "App.Server.GRPC.KeyFile: cannot read " + pki_->Path("missing.key") +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto service = StartWithEnv(Config("grpc-tls-bad"), c.env);
    // A start error ends the process (with status 0, as every start error before the servers
    // run) after printing the error.
    ASSERT_TRUE(service->Wait(10s).has_value()) << "still running with " << c.error;
    EXPECT_THAT(service->Output(), HasSubstr(c.error));
  }
}

// The server built from the configured options, in this process, so that the Driver can send a
// request to the sim over the TLS connection.
TEST_F(GrpcTlsTest, ARequestReachesTheSimOverTlsAndItsAnswerComesBack) {
  config::GRPCSection section;
  section.Host = "127.0.0.1";
  section.CertFile = pki_->Path("server.pem");
  section.KeyFile = pki_->Path("server.key");
  section.ClientCAFile = pki_->Path("ca.pem");
  auto options = app::GrpcServerOptionsFrom(section);
  ASSERT_TRUE(options.has_value()) << options.error().Text();
  ASSERT_TRUE(options->tls.has_value());

  auto driver = std::make_shared<bll::Driver>();
  provider::ProviderDeps deps;
  deps.DriverBll = driver;
  auto router = std::make_shared<router::GrpcRouter>(deps);
  auto chain = std::make_shared<grpcmw::UnaryChain>();
  app::GrpcServer server(*options, [router, chain](grpc::ServerBuilder& builder) {
    router->Register(builder, chain);
  });
  auto started = server.Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();

  auto sim = Sim(server.Port(), "tls-run", ClientTls("client"));
  ASSERT_TRUE(sim->WaitForOutput("ready tls-run", 10s)) << sim->Output();
  auto run = driver->Link().CallAndWait<model::StreamKind::kRun>(
      base::Context::Background().WithTimeout(10s), "tls-run",
      bll::RunMessage("t", "r", "n", R"({"over":"tls"})"));
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(*run, nlohmann::json::parse(R"({"over":"tls"})"));
  StopSim(*sim);
  server.Stop(std::chrono::seconds(0));
}

}  // namespace
}  // namespace e2e
