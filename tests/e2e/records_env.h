// RecordsEnv: the running services of one dialect behind RecordsFixture (platform-sim,
// backend-sim and the `driver` binary on a fresh project), and their start. Stopping happens in
// the destructor, which also drops the project's PostgreSQL schema or MariaDB database.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "service/store/settings.h"
#include "tests/apiclient/platform_sim.h"
#include "tests/e2e/records_fixture.h"
#include "tests/support/process.h"

namespace e2e {

struct RecordsEnv {
  Dialect dialect = Dialect::kSQLite;
  std::string tag, project, name, key, dir;
  int http_port = 0, grpc_port = 0;
  store::Settings store;
  std::unique_ptr<simtest::PlatformSim> platform;
  std::unique_ptr<testsupport::Process> backend;
  std::string backend_record, backend_host;
  std::unique_ptr<testsupport::Process> driver;

  ~RecordsEnv();
};

// Starts the services of `dialect` with the simulators' fixtures and `extra_config` (a YAML
// document merged over the service's configuration). Fails the current test (fatal) when one does
// not come up; the caller checks HasFatalFailure().
void StartRecordsEnv(RecordsEnv& env, Dialect dialect, const nlohmann::json& platform_fixture,
                     const nlohmann::json& backend_fixture, const std::string& extra_config);

}  // namespace e2e
