// The benchmark's platform-sim, clients, stores and server.
#include "bench/events/world.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/router/router.h"
#include "service/util/ids.h"

namespace benchevents {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Builds what the event benchmark measures against and takes it down again. Platform::Start writes
// a fixture, launches the simulator on it and connects the etcd, platform and Redis clients.
// World::Open then stacks a store, the event object and two loopback gRPC servers on that
// Platform: one stores reports, the other only acknowledges them. A failed setup step is not
// returned to the caller but ends the process, with status 2 for an unset or empty environment
// variable and 1 otherwise.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s is not set: run eval \"$(scripts/test-env.sh start)\" first\n", name);
    std::exit(2);
  }
  return v;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Binding with port 0 lets the kernel pick an unused port, which getsockname reads back. The
// socket is closed again because the simulator has to bind that number itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The record ids r0 to r99 must cover what Row and the client processes produce with n % 100, and
// the key pair must equal the AK and SK set in Platform::Start.
Json Fixture() {
  Json records = Json::array();
  for (int i = 0; i < 100; ++i) records.push_back({{"id", fmt::format("r{}", i)}, {"name", "pump"}});
  return {{"accessKeys", {{{"ak", "ak-bench"}, {"sk", "sk-bench"}, {"type", "tenant"}}}},
          {"requireToken", true},
          {"tables",
           {{kTable, {{"schema", {{"name", "泵"}, {"properties", Json::object()}}},
                      {"records", records}}}}}};
}

class BareEvents final : public driver::DriverService::Service {
 public:
  grpc::Status Event(grpc::ServerContext*, const driver::Request*,
                     driver::Response* response) override {
    // The client counts a call as acknowledged only if the gRPC status is OK and this field is
    // true, so both are needed for the bare rate.
    response->set_status(true);
    response->set_code(200);
    return grpc::Status::OK;
  }
};

}  // namespace

std::unique_ptr<Platform> Platform::Start(const std::string& sim_path) {
  auto p = std::make_unique<Platform>();
  // One tag per run names the fixture directory and goes both into the simulator's --metadata and
  // into api.Metadata; the two have to stay equal.
  std::string tag = "bench" + util::NewObjectID().substr(16);
  auto dir = std::filesystem::temp_directory_path() / ("bench_events_" + tag);
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the simulator is started on it.
  std::ofstream(dir / "fixture.json") << Fixture().dump();
  p->sim = std::make_unique<Child>(std::vector<std::string>{
      sim_path, "--fixture", (dir / "fixture.json").string(), "--etcd",
      Env("DRIVER_TEST_ETCD_ENDPOINT"), "--port", std::to_string(FreePort()), "--metadata",
      "sim=" + tag, "--name", "spm", "--name", "core", "--name", "flow", "--name", "flow-engine"});
  if (!p->sim->WaitForPrefix("platform-sim listening on", 20s)) Die("platform-sim did not start");
  auto etcd = etcd::Client::New(etcd::Settings{{Env("DRIVER_TEST_ETCD_ENDPOINT")}, 10, "", ""});
  if (!etcd) Die("etcd: " + etcd.error().Text());
  p->etcd = *etcd;
  config::APISection api;
  api.Metadata = {{"sim", tag}};
  api.Type = "tenant";
  api.AK = "ak-bench";
  api.SK = "sk-bench";
  api.Timeout = 10;
  auto client = apiclient::NewClient(p->etcd, api);
  if (!client) Die("platform client: " + client.error().Text());
  std::tie(p->client, p->client_cleanup) = std::move(*client);
  auto redis = redisdb::NewRedisDB({"", {Env("DRIVER_TEST_REDIS_ADDR")}, "", 0});
  if (!redis) Die("redis: " + redis.error().Text());
  std::tie(p->redis, p->redis_cleanup) = std::move(*redis);
  return p;
}

// Released in reverse order of creation, the platform client before the etcd client it was made
// from. The simulator is the first member and so is destroyed last, after this body has run: it is
// still up while the clients close.
Platform::~Platform() {
  if (redis_cleanup) redis_cleanup();
  if (client_cleanup) client_cleanup();
  if (etcd) (void)etcd->Close();
}

std::unique_ptr<World> World::Open(const std::string& dialect, Platform& platform) {
  auto w = std::make_unique<World>();
  w->dialect = dialect;
  // A fresh project per World starts with an empty table and lets the destructor drop the whole
  // PostgreSQL database of that name without touching another run's data.
  w->project = "bench_events_" + util::NewObjectID().substr(16);
  store::Settings s;
  s.DBType = dialect;
  s.MaxOpenConns = 16;  // the service's default configuration
  s.MaxIdleConns = 4;
  s.LogLevel = 1;
  if (dialect == "postgres") {
    s.Postgres = {Env("DRIVER_TEST_PG_HOST"), std::atoi(Env("DRIVER_TEST_PG_PORT")),
                  Env("DRIVER_TEST_PG_USER"), Env("DRIVER_TEST_PG_PASSWORD"), "postgres",
                  "disable"};
  } else {
    // Set for SQLite only; the destructor takes a non-empty value as the sign that there is a
    // directory to remove.
    w->sqlite_dir = (std::filesystem::temp_directory_path() / w->project).string();
    s.Sqlite3.Path = w->sqlite_dir + "/driver.db";
  }
  auto opened = store::NewDB(s);
  if (!opened) Die(dialect + ": " + opened.error().Text());
  w->db = opened->db;
  w->db_cleanup = opened->cleanup;
  auto made = w->db->CreateTable<entity::DriverEvent>(base::Context::Background(), w->project,
                                                      "driver_event");
  if (!made) Die("table: " + made.error().Text());
  // Shared with the event object below, which is handed this executor, so the destructor stops the
  // event object before the executor.
  w->flows = std::make_shared<base::Executor>(4);
  w->events = std::make_shared<bll::DriverEvent>(
      std::make_shared<model::DriverEvent>(w->db), platform.redis, platform.client,
      std::make_shared<apiclient::DataAquisitionClient>(platform.client), w->flows);
  provider::ProviderDeps deps;
  deps.DriverBll = std::make_shared<bll::Driver>();
  deps.EventBll = w->events;
  auto router = std::make_shared<router::GrpcRouter>(deps);
  auto chain = std::make_shared<grpcmw::UnaryChain>();
  chain->Use(grpcmw::Recovery());
  w->server = std::make_unique<app::GrpcServer>(
      app::GrpcServerOptions{"127.0.0.1", 0, 0},
      [router, chain](grpc::ServerBuilder& builder) { router->Register(builder, chain); });
  if (auto started = w->server->Start(); !started) Die("server: " + started.error().Text());
  // RegisterService takes a plain pointer and no ownership. The shared pointer captured by the
  // lambda is what holds the service once Open has returned.
  auto bare = std::make_shared<BareEvents>();
  w->bare = std::make_unique<app::GrpcServer>(
      app::GrpcServerOptions{"127.0.0.1", 0, 0},
      [bare](grpc::ServerBuilder& builder) { builder.RegisterService(bare.get()); });
  if (auto started = w->bare->Start(); !started) Die("bare server: " + started.error().Text());
  return w;
}

// Goes from the outside in: the servers stop first so that no new report comes in, then the event
// object and its executor, and only then is the database dropped and the store closed. The SQLite
// directory goes last, when the store no longer needs its file.
World::~World() {
  if (bare) bare->Stop(1s);
  if (server) server->Stop(1s);
  if (events) events->Stop();
  if (flows) flows->Stop();
  if (db && dialect == "postgres") (void)db->DropDB(base::Context::Background(), project);
  if (db_cleanup) db_cleanup();
  if (!sqlite_dir.empty()) std::filesystem::remove_all(sqlite_dir);
}

std::string World::Target() const { return fmt::format("127.0.0.1:{}", server->Port()); }
std::string World::BareTarget() const { return fmt::format("127.0.0.1:{}", bare->Port()); }

int64_t World::Rows() {
  auto n = db->Count<entity::DriverEvent>(base::Context::Background(), project, "driver_event",
                                          store::QueryOption{});
  if (!n) Die("count: " + n.error().Text());
  return *n;
}

// Only the id and the time differ between rows with the same n % 100: n = 250 gives record r50, as
// does n = 50. The time is cut to whole seconds.
entity::DriverEvent World::Row(long n) const {
  return entity::DriverEvent{
      .id = util::NewObjectID(),
      .event = "alarm",
      .table = kTable,
      .tableData = fmt::format("r{}", n % 100),
      .data = R"({"temp":81.5,"unit":"C"})",
      .dataType = "object",
      .time = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
}

// Polls every 20 ms and gives up after 60 s without an error, so a return does not prove that the
// count has reached zero.
void World::DrainFlows() {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (events->PendingFlows() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace benchevents
