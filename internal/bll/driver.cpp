// Driver: the roles' construction and the forwards to them.
#include "internal/bll/driver.h"

#include "base/deadlines.h"
#include "base/executor.h"

namespace bll {

namespace {

// Runs once, in the constructor, so the roles see only the adjusted values. AnswerWait and the two
// Close flags pass through unchanged.
DriverSettings WithDefaults(DriverSettings s) {
  // Takes the numbers from the member initializers in the header, so a default changed there also
  // applies here.
  const DriverSettings defaults;
  if (s.StreamQueueBytes <= 0) s.StreamQueueBytes = DriverSettings::kDefaultStreamQueueBytes;
  if (s.MaxMessageBytes <= 0) s.MaxMessageBytes = DriverSettings::kDefaultMaxMessageBytes;
  if (s.MaxServices <= 0) s.MaxServices = static_cast<int64_t>(model::kDefaultMaxServices);
  // Unlike the other limits, 0 is kept: it clamps each command's `retry` to 0, which leaves one
  // attempt. A value of -1 becomes 100.
  if (s.MaxRetry < 0) s.MaxRetry = defaults.MaxRetry;
  if (s.BatchMaxRecords <= 0) s.BatchMaxRecords = defaults.BatchMaxRecords;
  if (s.BatchInFlight <= 0) s.BatchInFlight = defaults.BatchInFlight;
  if (s.BatchInFlightTotal <= 0) s.BatchInFlightTotal = defaults.BatchInFlightTotal;
  return s;
}

// Filled by position, so the order must follow LinkSettings. The last three values share one type,
// and the compiler would not notice a swap.
LinkSettings LinkPart(const DriverSettings& s) {
  return {s.AnswerWait, s.StreamQueueBytes, s.MaxMessageBytes, s.MaxServices};
}

// The two adjacent flags are both bool: swapped, they would still compile but switch off the wrong
// records.
AttemptSettings AttemptPart(const DriverSettings& s) {
  return {s.CloseLogWithService, s.CloseDriverInstruct, s.MaxRetry};
}

// Follows the field order of AttemptStores, where Redis comes before CacheCli, not that of
// DriverDeps. Absent stores are passed on as null, and the step that needs one fails.
AttemptStores StoresOf(const DriverDeps& d) {
  return {d.InstructBll, d.InstructLogBll, d.API, d.Scripts, d.Redis, d.CacheCli};
}

// With the defaults, 32 records in flight per batch and 256 in total let eight batches run at full
// width; further ones share the same total.
BatchLimits BatchPart(const DriverSettings& s) {
  return {s.BatchMaxRecords, s.BatchInFlight, s.BatchInFlightTotal};
}

}  // namespace

// Threads of the pool a Driver makes for itself when it is given no workers (tests, tools).
constexpr size_t kOwnWorkers = 4;

// Members are initialized in the order the header declares them, whatever the order here, and
// later ones use earlier ones: the roads need own_workers_, and the roles need settings_ and the
// roads. routing_ is not listed, but it is default-constructed between link_ and configs_. `deps`
// is copied from, never moved, because several roles take the same pointers. With empty deps, all
// three roads are the same pool of four threads.
Driver::Driver(DriverSettings settings, DriverDeps deps)
    : waits_(std::make_unique<base::Deadlines>()),
      own_workers_(deps.Workers ? nullptr : std::make_shared<base::Executor>(kOwnWorkers, "command")),
      settings_(WithDefaults(settings)),
      command_road_(deps.Workers ? deps.Workers : own_workers_),
      reload_road_(deps.Reloads ? deps.Reloads : command_road_),
      batch_road_(deps.Batches ? deps.Batches : command_road_),
      link_(LinkPart(settings_), *waits_, *command_road_),
      configs_(deps.API, link_, routing_, *reload_road_),
      auto_reloads_(deps.Cron, deps.InstanceBase, configs_, settings_.AnswerWait),
      reload_(deps.InstanceBase, configs_, auto_reloads_, link_, *reload_road_),
      attempts_(AttemptPart(settings_), StoresOf(deps), *command_road_),
      commands_(deps.API, attempts_, routing_, link_, *command_road_),
      tag_writes_(deps.API, attempts_, routing_, link_, *command_road_),
      batch_runs_(BatchPart(settings_), deps.API, attempts_, commands_, routing_, link_,
                  *batch_road_, *command_road_),
      catalogue_(deps.Backend, deps.InstanceBase, link_, *command_road_),
      auto_reload_gate_(auto_reloads_.GateState()) {}

// Only the Driver's own pool is stopped here; one passed in as DriverDeps::Workers keeps running,
// as the Driver merely shares it.
Driver::~Driver() {
  // Continuations on the Driver's own workers use its roles: let them end while all roles
  // still exist (the members are destroyed after this body).
  if (own_workers_) own_workers_->Stop();
  // Runs even if the owner has already called Stop, so whatever Stop calls must accept a second
  // call.
  Stop();
}

// Leaves the roads alone: own workers go on until the destructor stops them.
void Driver::Stop() {
  waits_->Stop();
  batch_runs_.Stop();
}

// If the road is full, `done` runs inside this call, so the caller must not hold a lock that
// `done` takes.
void Driver::RunAsync(const base::Context& ctx, Caller caller, entity::Command cmd,
                      Done<nlohmann::json> done) {
  commands_.RunAsync(ctx, std::move(caller), std::move(cmd), std::move(done));
}

errors::Result<nlohmann::json> Driver::Run(const base::Context& ctx, const Caller& caller,
                                           const entity::Command& cmd) {
  return commands_.Run(ctx, caller, cmd);
}

void Driver::WriteTagAsync(const base::Context& ctx, Caller caller, entity::WriteTag tag,
                           Done<nlohmann::json> done) {
  tag_writes_.WriteTagAsync(ctx, std::move(caller), std::move(tag), std::move(done));
}

errors::Result<nlohmann::json> Driver::WriteTag(const base::Context& ctx, const Caller& caller,
                                                const entity::WriteTag& tag) {
  return tag_writes_.WriteTag(ctx, caller, tag);
}

// Records run on the batch road and answers continue on the command road. Without
// DriverDeps::Batches both are one executor, and batches compete with single commands for its
// threads.
void Driver::BatchRunAsync(const base::Context& ctx, Caller caller, entity::BatchRunConfig config,
                           Done<std::string> done) {
  batch_runs_.BatchRunAsync(ctx, std::move(caller), std::move(config), std::move(done));
}

errors::Result<std::string> Driver::BatchRun(const base::Context& ctx, const Caller& caller,
                                             const entity::BatchRunConfig& config) {
  return batch_runs_.BatchRun(ctx, caller, config);
}

// Returns a plain map, so a caller gets no separate error to check.
std::map<std::string, std::string> Driver::GetBatchRunLog(const base::Context& ctx,
                                                          const std::string& id) {
  return batch_runs_.GetBatchRunLog(ctx, id);
}

// The strings are taken by value and moved on, so the caller's own need not live until the reload
// ends.
void Driver::ReloadAsync(const base::Context& ctx, std::string loc, std::string project_id,
                         std::string group_id, Done<void> done) {
  reload_.ReloadAsync(ctx, std::move(loc), std::move(project_id), std::move(group_id),
                      std::move(done));
}

errors::Status Driver::Reload(const base::Context& ctx, const std::string& loc,
                              const std::string& project_id, const std::string& group_id) {
  return reload_.Reload(ctx, loc, project_id, group_id);
}

// Reads the same routing_ object that commands, tag writes and batch runs use to find their
// service.
std::optional<std::string> Driver::ServiceOfTable(const std::string& project_id,
                                                  const std::string& table_id) const {
  return routing_.ServiceOfTable(project_id, table_id);
}

errors::Result<Page<entity::DriverInfo>> Driver::Query(const base::Context& ctx,
                                                       const std::string& project_id) {
  return catalogue_.Query(ctx, project_id);
}

errors::Result<entity::InstallInfo> Driver::GetInstallInfo(const base::Context& ctx,
                                                           const std::string& id) {
  return catalogue_.GetInstallInfo(ctx, id);
}

errors::Result<std::string> Driver::Install(const base::Context& ctx,
                                            entity::DriverInstallParam param) {
  return catalogue_.Install(ctx, std::move(param));
}

// Has no error result, unlike Query and the other catalogue calls that return a Result.
std::vector<entity::Driver> Driver::FindDrivers(const std::string& project_id) {
  return catalogue_.FindDrivers(project_id);
}

errors::Result<std::string> Driver::Schema(const base::Context& ctx, const std::string& project_id,
                                           const std::string& driver_id) {
  return catalogue_.Schema(ctx, project_id, driver_id);
}

errors::Result<nlohmann::json> Driver::Debug(const base::Context& ctx,
                                             const std::string& project_id,
                                             const std::string& group_id, std::string data) {
  return catalogue_.Debug(ctx, project_id, group_id, std::move(data));
}

void Driver::SchemaAsync(const base::Context& ctx, const std::string& project_id,
                         const std::string& driver_id, Done<std::string> done) {
  catalogue_.SchemaAsync(ctx, project_id, driver_id, std::move(done));
}

// `data` and `done` are moved into the catalogue, which was built with the command road as its
// executor.
void Driver::DebugAsync(const base::Context& ctx, const std::string& project_id,
                        const std::string& group_id, std::string data, Done<nlohmann::json> done) {
  catalogue_.DebugAsync(ctx, project_id, group_id, std::move(data), std::move(done));
}

}  // namespace bll
