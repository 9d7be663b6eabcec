// CommandsFixture: the end-to-end fixture of commands, tag writes and batch runs. It runs the
// services of RecordsFixture with a platform that adds the device tables below, starts the
// driver-sim that serves a group (an instance of the group stored first, so that the service
// hands the group's tables to the sim) and reads back what a command left behind: its instructs
// with their log lines, the platform's operation-log entries and flow starts, and batch logs.
//
// Tables of the platform (driver type kDriverType, each in a group of its own):
// - kCmdTable in kCmdGroup, records kRecord1..3. The table defines the commands "start" and
//   "setSpeed" (number form: 0..100 scaled to 0..4095, no decimals) and the tag "speed"; the
//   records define "start" and "reset" themselves. Every definition carries `origin` ("table" or
//   "record"), which a driver-sim that echoes shows in its answer. Two command flows watch
//   "start" on kRecord1: kSendFlow starts on "send", kSuccessFlow on "success".
// - kFlakyTable in kFlakyGroup, record kFlakyRecord: "start".
// - kSilentTable in kSilentGroup, record kSilentRecord: "start".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/records_fixture.h"
#include "tests/support/process.h"

namespace e2e {

inline constexpr char kCmdTable[] = "tbl-motor";
inline constexpr char kCmdGroup[] = "grp-motor";
inline constexpr char kRecord1[] = "motor-1";
inline constexpr char kRecord2[] = "motor-2";
inline constexpr char kRecord3[] = "motor-3";
inline constexpr char kFlakyTable[] = "tbl-flaky";
inline constexpr char kFlakyGroup[] = "grp-flaky";
inline constexpr char kFlakyRecord[] = "flaky-1";
inline constexpr char kSilentTable[] = "tbl-silent";
inline constexpr char kSilentGroup[] = "grp-silent";
inline constexpr char kSilentRecord[] = "silent-1";
inline constexpr char kSendFlow[] = "flow-start-send";
inline constexpr char kSuccessFlow[] = "flow-start-success";
// What a batch log holds for a record whose command succeeded.
inline constexpr char kBatchDone[] = "指令执行成功！";

class CommandsFixture : public RecordsFixture {
 public:
  static nlohmann::json CommandPlatformFixture();
  // Ends the sims the suite shared, then the services.
  static void TearDownTestSuite();

 protected:
  nlohmann::json PlatformFixture() const override { return CommandPlatformFixture(); }

  // A driver-sim serving `group` with `extra` arguments: a stored instance of the group (run mode
  // "one") whose id is the sim's service id, and the sim connected until it received its start
  // request, by which time the service has recorded it as serving the group's tables. Fails the
  // test (fatal) when it does not get there; the caller checks HasFatalFailure().
  std::unique_ptr<testsupport::Process> ServeGroup(const std::string& group,
                                                   std::vector<std::string> extra = {});
  // The same with the service id `svc`.
  std::unique_ptr<testsupport::Process> ServeGroupAs(const std::string& svc,
                                                     const std::string& group,
                                                     std::vector<std::string> extra = {});
  // A driver-sim as `svc` (whose instance is stored) connected until it received its start
  // request; fatal failure otherwise.
  std::unique_ptr<testsupport::Process> ConnectAs(const std::string& svc,
                                                  std::vector<std::string> extra = {});
  // The sim of kCmdGroup that the suite shares: run and tag writes echo what they receive, batch
  // messages answer the driver error 500 "设备忙".
  testsupport::Process& MotorSim();

  // A command for `record` of `table`; `mark` goes into its params, where it finds the command's
  // traces again.
  static nlohmann::json Command(const std::string& table, const std::string& record,
                                const std::string& name, const std::string& mark, int retry = 0);
  // The instructs whose command carries `mark`, oldest first, each with its log lines.
  std::vector<nlohmann::json> InstructsMarked(const std::string& mark);
  // The operation-log entries the platform received for commands carrying `mark`.
  std::vector<nlohmann::json> PlatformLogsMarked(const std::string& mark) const;
  // The batch log of `id` once it holds `entries` entries (bounded wait; the last read if never).
  nlohmann::json BatchLogOnceFilled(const std::string& id, size_t entries);
  // The lines of `sim`'s output that report a request on `stream` ("run", "writeTag", ...).
  static std::vector<std::string> RequestLines(const testsupport::Process& sim,
                                               const std::string& stream);
};

}  // namespace e2e
