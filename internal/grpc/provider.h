// DriverProvider: the implementation of driver.DriverService. The six driver streams run on the
// callback API (one reactor per stream, no thread per stream); the unary methods run on the sync
// API through the server's unary chain (deadline, middleware), so a blocking handler never holds
// up gRPC's callback threads.
#pragma once

#include <memory>

#include "apiclient/client.h"
#include "base/executor.h"
#include "driver/driver.grpc.pb.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instance_base.h"
#include "internal/bll/driver_instruct_log.h"
#include "service/auth/auther.h"
#include "service/grpc/middleware/chain.h"

namespace provider {

// What the handlers use. The event, instruct-log and platform objects join here with the unary
// calls that need them.
struct ProviderDeps {
  // The streams register with its link; commands, batch runs and start-stream reloads go to it.
  std::shared_ptr<bll::Driver> DriverBll;
  // Stores the events drivers report (Event); null: Event answers UNIMPLEMENTED.
  std::shared_ptr<bll::DriverEvent> EventBll;
  // Stores the command-log lines drivers report (CommandLog); null: UNIMPLEMENTED.
  std::shared_ptr<bll::DriverInstructLog> InstructLogBll;
  // Names the user of a platform service's token (ChangeCommand, BatchCommand); null:
  // UNIMPLEMENTED.
  std::shared_ptr<auth::Auther> Auth;
  // The admission road: where a start stream's instance is looked up before it registers. Null:
  // start streams register like the others, without lookup and without reloads.
  std::shared_ptr<base::Executor> Admission;
  // The instance rules a start stream's instance is looked up with; null: no admission, as
  // without an admission road.
  std::shared_ptr<bll::DriverInstanceBase> Instances;
  // The platform a driver's record change goes to (UpdateTableData); null: UNIMPLEMENTED.
  std::shared_ptr<apiclient::Client> API;
};

using StreamMethods = driver::DriverService::WithCallbackMethod_SchemaStream<
    driver::DriverService::WithCallbackMethod_StartStream<
        driver::DriverService::WithCallbackMethod_RunStream<
            driver::DriverService::WithCallbackMethod_WriteTagStream<
                driver::DriverService::WithCallbackMethod_BatchRunStream<
                    driver::DriverService::WithCallbackMethod_DebugStream<
                        driver::DriverService::Service>>>>>>;

class DriverProvider final : public StreamMethods {
 public:
  DriverProvider(ProviderDeps deps, std::shared_ptr<grpcmw::UnaryChain> chain);

  // Streams (driver_stream.h).
  grpc::ServerBidiReactor<driver::SchemaResult, driver::SchemaRequest>* SchemaStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::StartResult, driver::StartRequest>* StartStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* RunStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* WriteTagStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::BatchRunResult, driver::BatchRunRequest>* BatchRunStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::Debug, driver::Debug>* DebugStream(
      grpc::CallbackServerContext* context) override;

  // Unary calls, each through chain_->Handle.
  grpc::Status HealthCheck(grpc::ServerContext* context,
                           const driver::HealthCheckRequest* request,
                           driver::HealthCheckResponse* response) override;
  // A driver's event report and command-log line: `data` decoded as JSON and handed to the
  // business object with `project`; answered only once stored (status true, code 200).
  grpc::Status Event(grpc::ServerContext* context, const driver::Request* request,
                     driver::Response* response) override;
  grpc::Status CommandLog(grpc::ServerContext* context, const driver::Request* request,
                          driver::Response* response) override;

  // provider_command.cpp. A driver's change to a device record, handed to the platform; the
  // answer's `result` is the record the platform returned.
  grpc::Status UpdateTableData(grpc::ServerContext* context, const driver::Request* request,
                               driver::Response* response) override;
  // Platform services issue a command (`data`: a Command) or a batch run (`data`: a
  // BatchRunConfig) as the user their token names, in the project of `x-request-project`. The
  // call waits for the outcome: `result` is the driver's answer as JSON, or the batch id as a
  // JSON string.
  grpc::Status ChangeCommand(grpc::ServerContext* context, const api::UpdateRequest* request,
                             api::Response* response) override;
  grpc::Status BatchCommand(grpc::ServerContext* context, const api::CreateRequest* request,
                            api::Response* response) override;

 private:
  ProviderDeps deps_;
  std::shared_ptr<grpcmw::UnaryChain> chain_;
};

}  // namespace provider
