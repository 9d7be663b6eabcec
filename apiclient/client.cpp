// Construction of the client and the shared steps of every method.
#include "apiclient/client.h"

#include "apiclient/errors.h"
#include "logger/logger.h"

namespace apiclient {

// Builds the client with its eight named sub-clients and runs the steps its remote operations
// share. NewClient creates the token cache first, because the credential given to each sub-client
// refers to it, then connects the sub-clients in order and finally tells the cache which of them
// serve tokens. Call takes one request through connection, project metadata, transport status and
// reply status, stopping at the first failure. Close serves both the clean-up function and a
// failed construction.
errors::Result<api::Response> Client::Call(const base::Context& ctx, SubClient& client,
                                           const char* method, const std::string& project,
                                           const google::protobuf::Message& request) {
  auto conn = client.Connection();
  if (!conn) return errors::Fail(ResponseError{"获取客户端错误," + conn.error().Text(), {}});
  MD md = Pairs({{kProjectKey, project.empty() ? "default" : project}});
  api::Response reply;
  grpc::Status st = client.Invoke(**conn, ctx, method, md, request, &reply);
  if (!st.ok()) return errors::Fail(ResponseError{"请求错误, " + StatusText(st), {}});
  if (!reply.status()) {
    return errors::Fail(ResponseError{reply.info(), ResponseError{"响应不成功, " + reply.detail(), {}}});
  }
  return reply;
}

errors::Status Client::Decode(const std::string& raw, const Target& out) {
  if (auto st = out.Decode(raw); !st) {
    return errors::Fail(ResponseError{"解析请求结果错误, " + st.error().Text(), {}});
  }
  return {};
}

void Client::Close() {
  for (const auto& sub : {SpmClient, CoreClient, FlowClient, WarningClient, DriverClient,
                          DataServiceClient, FlowEngineClient, ReportClient}) {
    // Slots are still null when NewClient stops early: if "flow" cannot connect, three slots are
    // closed and five skipped.
    if (!sub) continue;
    if (auto st = sub->Close(); !st) logger::Errorf("grpc close error: {}", st.error().Text());
  }
}

errors::Result<std::pair<std::shared_ptr<Client>, util::Cleanup>> NewClient(
    std::shared_ptr<etcd::Client> etcd, config::APISection cfg, ClientOptions options) {
  // Set before cfg is handed to the token cache and the sub-clients, so both see the default.
  if (cfg.Timeout == 0) cfg.Timeout = kDefaultTimeoutSeconds;
  Registry registry{std::move(etcd), options.Namespace};
  auto client = std::make_shared<Client>();
  client->Auther = std::make_shared<Auth>(cfg);
  Credential credential = Auth::NewCredential(client->Auther);

  std::pair<const char*, std::shared_ptr<SubClient>*> subs[] = {
      {"spm", &client->SpmClient},
      {"core", &client->CoreClient},
      {"flow", &client->FlowClient},
      {"warning", &client->WarningClient},
      {"driver", &client->DriverClient},
      {"data-service", &client->DataServiceClient},
      {"flow-engine", &client->FlowEngineClient},
      {"report", &client->ReportClient},
  };
  for (auto& [name, slot] : subs) {
    *slot = std::make_shared<SubClient>(name, cfg, registry, credential);
    if (auto conn = (*slot)->Connection(); !conn) {
      client->Close();
      return errors::Fail(conn.error());
    }
  }
  client->Auther->SetClients(client->SpmClient, client->CoreClient);
  // The lambda owns a reference, so the client lives at least as long as the clean-up function.
  util::Cleanup cleanup = [client] { client->Close(); };
  return std::make_pair(client, cleanup);
}

}  // namespace apiclient
