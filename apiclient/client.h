// Client: the platform API client. It reaches the platform's services by name through the etcd
// registry (one SubClient per service), authenticates every call with the access token it keeps
// (Auth), and offers one method per remote operation with the same shape:
//   1. the method's own inputs are checked, in order, each failure a client error with its text;
//   2. the service's connection ("获取客户端错误,%s");
//   3. inputs that travel as JSON are serialized (the method's own text);
//   4. `x-request-project` = the project id, "default" when empty;
//   5. the call ("请求错误, %s" when it fails in transport);
//   6. a reply with `status` false: message `info`, underlying error "响应不成功, <detail>";
//   7. `result` decoded into the target ("解析请求结果错误, %s").
// Every failure is an apiclient::ResponseError carried as an errors::Error (its Text()).
//
//   auto made = apiclient::NewClient(etcd, config::C().App.API);
//   auto& [client, cleanup] = *made;
//   nlohmann::json schema;
//   auto raw = client->GetTableSchema(ctx, project, tableId, &schema);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <google/protobuf/message.h>

#include "api/api.pb.h"
#include "apiclient/auth.h"
#include "apiclient/conn.h"
#include "apiclient/io.h"
#include "apiclient/sub_client.h"
#include "base/context.h"
#include "engine/engine.pb.h"
#include "errors/error.h"
#include "service/config/app.h"
#include "service/etcd/client.h"
#include "service/util/cleanup.h"

namespace apiclient {

class Client {
 public:
  // The sub-clients, in construction order.
  std::shared_ptr<SubClient> SpmClient;          // "spm"
  std::shared_ptr<SubClient> CoreClient;         // "core"
  std::shared_ptr<SubClient> FlowClient;         // "flow"
  std::shared_ptr<SubClient> WarningClient;      // "warning"
  std::shared_ptr<SubClient> DriverClient;       // "driver"
  std::shared_ptr<SubClient> DataServiceClient;  // "data-service"
  std::shared_ptr<SubClient> FlowEngineClient;   // "flow-engine"
  std::shared_ptr<SubClient> ReportClient;       // "report"
  std::shared_ptr<Auth> Auther;

  // --- core: table schemas ("id为空"); returns the raw result.
  errors::Result<std::string> GetTableSchema(const base::Context& ctx, const std::string& project,
                                             const std::string& id, Target out = {});
  // Schemas of a query document ("序列化查询参数为空, %s"); returns the reply's count.
  errors::Result<int64_t> QueryTableSchema(const base::Context& ctx, const std::string& project,
                                           Input query, Target out = {});
  // Device records of a driver type and group ("groupId is empty").
  errors::Status QueryTableSchemaDeviceByDriverAndGroup(const base::Context& ctx,
                                                        const std::string& project,
                                                        const std::string& driver,
                                                        const std::string& group, Target out = {});

  // --- core: table data. GetTableData: "表为空", "id为空"; returns the raw result.
  errors::Result<std::string> GetTableData(const base::Context& ctx, const std::string& project,
                                           const std::string& table, const std::string& id,
                                           Target out = {});
  // "表为空", "序列化查询参数为空, %s"; returns the reply's count.
  errors::Result<int64_t> QueryTableData(const base::Context& ctx, const std::string& project,
                                         const std::string& table, Input query, Target out = {});
  // "记录id为空", "序列化查询参数为空, %s"; returns the reply's count.
  errors::Result<int64_t> QueryTableDataByTableId(const base::Context& ctx,
                                                  const std::string& project,
                                                  const std::string& table_id, Input query,
                                                  Target out = {});
  // "表为空", "更新数据为空" (missing data), "id为空", "marshal 更新数据为空".
  errors::Status UpdateTableData(const base::Context& ctx, const std::string& project,
                                 const std::string& table, const std::string& id, Input data,
                                 Target out = {});

  // --- core: users, logs, system variables.
  errors::Result<int64_t> QueryUser(const base::Context& ctx, const std::string& project,
                                    Input query, Target out = {});
  errors::Result<std::string> GetUser(const base::Context& ctx, const std::string& project,
                                      const std::string& id, Target out = {});
  // "插入数据为空" (missing log), "marshal 插入数据为空".
  errors::Status CreateLog(const base::Context& ctx, const std::string& project, Input log,
                           Target out = {});
  // "id为空", "序列化更新数据为空".
  errors::Status UpdateSystemVariable(const base::Context& ctx, const std::string& project,
                                      const std::string& id, Input data, Target out = {});

  // --- flow definitions.
  errors::Result<int64_t> QueryFlow(const base::Context& ctx, const std::string& project,
                                    Input query, Target out = {});
  errors::Status UpdateFlow(const base::Context& ctx, const std::string& project,
                            const std::string& id, Input data, Target out = {});
  errors::Result<std::string> GetFlow(const base::Context& ctx, const std::string& project,
                                      const std::string& id, Target out = {});

  // --- flow engine. Sends the project unchanged (also inside the request), reads no `status`;
  // "序列化变量错误,%s", "流程执行错误,%s".
  errors::Result<engine::RunResponse> Run(const base::Context& ctx, const std::string& project,
                                          const std::string& config, const std::string& element,
                                          Input variables);

  // Closes every connection, in construction order; a failure is logged as "grpc close error: %s".
  void Close();

 private:
  // Steps 2, 4, 5 and 6 of the method pattern for one call.
  errors::Result<api::Response> Call(const base::Context& ctx, SubClient& client,
                                     const char* method, const std::string& project,
                                     const google::protobuf::Message& request);
  // Step 7: decodes `raw` into `out` ("解析请求结果错误, %s").
  static errors::Status Decode(const std::string& raw, const Target& out);
  // A query call: the reply's `result` decoded into `out`, and its `count`.
  errors::Result<int64_t> Query(const base::Context& ctx, SubClient& client, const char* method,
                                const std::string& project,
                                const google::protobuf::Message& request, const Target& out);
  // A query call whose request is only the query document (`api.QueryRequest`).
  errors::Result<int64_t> QueryDocument(const base::Context& ctx, SubClient& client,
                                        const char* method, const std::string& project,
                                        const Input& query, const Target& out);
  // A call whose reply's `result` is decoded into `out`.
  errors::Status CallInto(const base::Context& ctx, SubClient& client, const char* method,
                          const std::string& project, const google::protobuf::Message& request,
                          const Target& out);
};

// Where to find the platform's services; the defaults are the platform's own registry.
struct ClientOptions {
  std::string Namespace = etcd::kRegistryNamespace;
};

// Builds the client: default timeout, the token cache and its credential, the eight sub-clients
// (each connecting at once), then hands "spm" and "core" to the token cache. The clean-up closes
// the connections.
errors::Result<std::pair<std::shared_ptr<Client>, util::Cleanup>> NewClient(
    std::shared_ptr<etcd::Client> etcd, config::APISection cfg, ClientOptions options = {});

}  // namespace apiclient
