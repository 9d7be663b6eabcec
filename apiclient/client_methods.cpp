// The client's methods: input checks, request building and result decoding per remote operation.
#include <fmt/format.h>

#include "api/platform.pb.h"
#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "core/core.pb.h"

namespace apiclient {
namespace {

// Turns each remote operation into a typed request, a service path and a target for the answer.
// Inputs are checked and JSON ones serialized before the request is filled and handed on. Query
// and CallInto wrap Call and Decode for operations that return a count or just success, while the
// Get methods call the two themselves because they also return the raw result; Run goes straight
// to its sub-client. The first failing step ends a method. The sub-client pointers must be set, as
// NewClient does, before a method sends anything.
constexpr char kTableSchemaGet[] = "/core.TableSchemaService/Get";
constexpr char kTableSchemaQuery[] = "/core.TableSchemaService/Query";
constexpr char kTableSchemaDevices[] = "/core.TableSchemaService/QueryDeviceByDriverAndGroup";
constexpr char kTableDataGet[] = "/core.TableDataService/Get";
constexpr char kTableDataQuery[] = "/core.TableDataService/Query";
constexpr char kTableDataQueryByTableId[] = "/core.TableDataService/QueryByTableId";
constexpr char kTableDataUpdate[] = "/core.TableDataService/Update";
constexpr char kUserQuery[] = "/core.UserService/Query";
constexpr char kUserGet[] = "/core.UserService/Get";
constexpr char kLogCreate[] = "/core.LogService/Create";
constexpr char kSystemVariableUpdate[] = "/core.SystemVariableService/Update";
constexpr char kFlowQuery[] = "/flow.FlowService/Query";
constexpr char kFlowUpdate[] = "/flow.FlowService/Update";
constexpr char kFlowGet[] = "/flow.FlowService/Get";
constexpr char kEngineRun[] = "/engine.EngineService/Run";

// The std::unexpected it returns converts to a Result of any value type as well as to Status, so
// one helper serves the different return types below.
std::unexpected<errors::Error> Check(std::string text) {
  return errors::Fail(ResponseError{std::move(text), {}});
}

// A query document as JSON text, or the query serialization failure.
errors::Result<std::string> QueryText(const Input& query) {
  // Runs before a request is built, so a query that cannot be serialized costs no connection or
  // call.
  auto text = query.Marshal();
  if (!text) return Check("序列化查询参数为空, " + text.error().Text());
  return text;
}

}  // namespace

// Gets the reply through Call, which has already turned transport errors and a false status into
// failures, and decodes the result before reading the count. A result that does not decode
// therefore fails the whole query, and the count is lost with it.
errors::Result<int64_t> Client::Query(const base::Context& ctx, SubClient& client,
                                      const char* method, const std::string& project,
                                      const google::protobuf::Message& request, const Target& out) {
  auto reply = Call(ctx, client, method, project, request);
  if (!reply) return errors::Fail(reply.error());
  if (auto st = Decode(reply->result(), out); !st) return errors::Fail(st.error());
  return reply->count();
}

// For operations whose request has no field besides the query text; those that also name a table
// build their own request and call Query directly.
errors::Result<int64_t> Client::QueryDocument(const base::Context& ctx, SubClient& client,
                                              const char* method, const std::string& project,
                                              const Input& query, const Target& out) {
  auto text = QueryText(query);
  if (!text) return errors::Fail(text.error());
  api::QueryRequest req;
  req.set_query(*text);
  return Query(ctx, client, method, project, req, out);
}

// The counterpart of Query for operations that return no count. Success means that the reply was
// accepted and its result decoded. After an update or a create, a decoding error does not mean the
// change was refused, because the service has by then answered with a true status.
errors::Status Client::CallInto(const base::Context& ctx, SubClient& client, const char* method,
                                const std::string& project,
                                const google::protobuf::Message& request, const Target& out) {
  auto reply = Call(ctx, client, method, project, request);
  if (!reply) return errors::Fail(reply.error());
  return Decode(reply->result(), out);
}

errors::Result<std::string> Client::GetTableSchema(const base::Context& ctx,
                                                   const std::string& project,
                                                   const std::string& id, Target out) {
  // Stops before a connection is taken, so an empty id never reaches the service.
  if (id.empty()) return Check("id为空");
  api::GetOrDeleteRequest req;
  req.set_id(id);
  auto reply = Call(ctx, *CoreClient, kTableSchemaGet, project, req);
  if (!reply) return errors::Fail(reply.error());
  if (auto st = Decode(reply->result(), out); !st) return errors::Fail(st.error());
  // The text as the service sent it, returned beside the decoded target; reached only when
  // decoding succeeded.
  return reply->result();
}

errors::Result<int64_t> Client::QueryTableSchema(const base::Context& ctx,
                                                 const std::string& project, Input query,
                                                 Target out) {
  return QueryDocument(ctx, *CoreClient, kTableSchemaQuery, project, query, out);
}

errors::Status Client::QueryTableSchemaDeviceByDriverAndGroup(const base::Context& ctx,
                                                              const std::string& project,
                                                              const std::string& driver,
                                                              const std::string& group,
                                                              Target out) {
  if (group.empty()) return Check("groupId is empty");
  core::GetDeviceRequest req;
  req.set_driver(driver);
  req.set_group(group);
  return CallInto(ctx, *CoreClient, kTableSchemaDevices, project, req, out);
}

errors::Result<std::string> Client::GetTableData(const base::Context& ctx,
                                                 const std::string& project,
                                                 const std::string& table, const std::string& id,
                                                 Target out) {
  // The order decides the message when both are empty: the table is reported, not the id.
  if (table.empty()) return Check("表为空");
  if (id.empty()) return Check("id为空");
  core::GetOrDeleteDataRequest req;
  req.set_table(table);
  req.set_id(id);
  auto reply = Call(ctx, *CoreClient, kTableDataGet, project, req);
  if (!reply) return errors::Fail(reply.error());
  if (auto st = Decode(reply->result(), out); !st) return errors::Fail(st.error());
  return reply->result();
}

errors::Result<int64_t> Client::QueryTableData(const base::Context& ctx, const std::string& project,
                                               const std::string& table, Input query, Target out) {
  // Tested ahead of serialization, so an empty table together with a bad query reports the table.
  if (table.empty()) return Check("表为空");
  auto text = QueryText(query);
  if (!text) return errors::Fail(text.error());
  core::QueryDataRequest req;
  req.set_table(table);
  req.set_query(*text);
  return Query(ctx, *CoreClient, kTableDataQuery, project, req, out);
}

errors::Result<int64_t> Client::QueryTableDataByTableId(const base::Context& ctx,
                                                        const std::string& project,
                                                        const std::string& table_id, Input query,
                                                        Target out) {
  if (table_id.empty()) return Check("记录id为空");
  auto text = QueryText(query);
  if (!text) return errors::Fail(text.error());
  core::QueryDataRequest req;
  // The record id travels in the request's table field, the same one QueryTableData fills with a
  // table. Only the method path tells the two apart, so this request must go with
  // kTableDataQueryByTableId.
  req.set_table(table_id);
  req.set_query(*text);
  return Query(ctx, *CoreClient, kTableDataQueryByTableId, project, req, out);
}

errors::Status Client::UpdateTableData(const base::Context& ctx, const std::string& project,
                                       const std::string& table, const std::string& id, Input data,
                                       Target out) {
  if (table.empty()) return Check("表为空");
  // Tested before the id and before Marshal, so absent data gets its own message: no data and an
  // empty id together report the data.
  if (data.Missing()) return Check("更新数据为空");
  if (id.empty()) return Check("id为空");
  auto text = data.Marshal();
  // Unlike in QueryText, the cause from Marshal is dropped and the caller sees just this fixed
  // text.
  if (!text) return Check("marshal 更新数据为空");
  core::UpdateDataRequest req;
  req.set_table(table);
  req.set_id(id);
  req.set_data(*text);
  return CallInto(ctx, *CoreClient, kTableDataUpdate, project, req, out);
}

errors::Result<int64_t> Client::QueryUser(const base::Context& ctx, const std::string& project,
                                          Input query, Target out) {
  return QueryDocument(ctx, *CoreClient, kUserQuery, project, query, out);
}

errors::Result<std::string> Client::GetUser(const base::Context& ctx, const std::string& project,
                                            const std::string& id, Target out) {
  if (id.empty()) return Check("id为空");
  api::GetOrDeleteRequest req;
  req.set_id(id);
  // The request type is shared with GetTableSchema and GetFlow, so the path and the sub-client
  // alone choose what the id refers to.
  auto reply = Call(ctx, *CoreClient, kUserGet, project, req);
  if (!reply) return errors::Fail(reply.error());
  if (auto st = Decode(reply->result(), out); !st) return errors::Fail(st.error());
  return reply->result();
}

errors::Status Client::CreateLog(const base::Context& ctx, const std::string& project, Input log,
                                 Target out) {
  // Separates an absent log from one that fails to serialize; the two give different texts.
  if (log.Missing()) return Check("插入数据为空");
  auto text = log.Marshal();
  if (!text) return Check("marshal 插入数据为空");
  api::CreateRequest req;
  req.set_data(*text);
  return CallInto(ctx, *CoreClient, kLogCreate, project, req, out);
}

errors::Status Client::UpdateSystemVariable(const base::Context& ctx, const std::string& project,
                                            const std::string& id, Input data, Target out) {
  if (id.empty()) return Check("id为空");
  // There is no Missing() test here, in contrast to UpdateTableData: what Marshal makes of absent
  // data decides the outcome.
  auto text = data.Marshal();
  if (!text) return Check("序列化更新数据为空");
  api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*text);
  return CallInto(ctx, *CoreClient, kSystemVariableUpdate, project, req, out);
}

errors::Result<int64_t> Client::QueryFlow(const base::Context& ctx, const std::string& project,
                                          Input query, Target out) {
  // Has to go through FlowClient, since the path belongs to the flow service and not to core.
  return QueryDocument(ctx, *FlowClient, kFlowQuery, project, query, out);
}

errors::Status Client::UpdateFlow(const base::Context& ctx, const std::string& project,
                                  const std::string& id, Input data, Target out) {
  if (id.empty()) return Check("id为空");
  auto text = data.Marshal();
  if (!text) return Check("序列化更新数据为空");
  api::UpdateRequest req;
  req.set_id(id);
  req.set_data(*text);
  return CallInto(ctx, *FlowClient, kFlowUpdate, project, req, out);
}

errors::Result<std::string> Client::GetFlow(const base::Context& ctx, const std::string& project,
                                            const std::string& id, Target out) {
  api::GetOrDeleteRequest req;
  req.set_id(id);
  auto reply = Call(ctx, *FlowClient, kFlowGet, project, req);
  if (!reply) return errors::Fail(reply.error());
  // An undecodable flow fails here, and its raw text is not returned.
  if (auto st = Decode(reply->result(), out); !st) return errors::Fail(st.error());
  return reply->result();
}

// Calls the sub-client itself instead of Call, because the reply is an engine::RunResponse and not
// the api::Response whose status, info and result Call and its callers read. It therefore repeats
// the connection and transport steps with its own texts. Success means just that the call went
// through; what the engine reports inside the reply is left to the caller.
errors::Result<engine::RunResponse> Client::Run(const base::Context& ctx,
                                                const std::string& project,
                                                const std::string& config,
                                                const std::string& element, Input variables) {
  auto vars = variables.Marshal();
  // Serialized ahead of the connection, so bad variables are reported even when the engine cannot
  // be reached.
  if (!vars) return Check("序列化变量错误," + vars.error().Text());
  auto conn = FlowEngineClient->Connection();
  if (!conn) return Check("获取客户端错误," + conn.error().Text());
  engine::RunRequest req;
  req.set_projectid(project);
  req.set_config(config);
  req.set_element(element);
  req.set_variables(*vars);
  engine::RunResponse reply;
  // An empty project stays empty in this metadata, whereas Call would send "default".
  grpc::Status st = FlowEngineClient->Invoke(**conn, ctx, kEngineRun,
                                             Pairs({{kProjectKey, project}}), req, &reply);
  if (!st.ok()) return Check("流程执行错误," + StatusText(st));
  return reply;
}

}  // namespace apiclient
