// The driver-operation handlers: reload, connected drivers, commands, tag writes, batch runs,
// schema, debug, the backend catalogue and installation.
//
// The handlers that wait on a driver (reloads, commands, tag writes, batch runs, schema, debug)
// defer their answer: they start the operation and return, and the operation's outcome writes
// the answer from its road. No HTTP thread waits on a driver meanwhile.
#include "internal/api/driver.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/bll/operation_metrics.h"
#include "internal/model/entity/documents.h"
#include "service/http/helpers.h"
#include "service/http/schema.h"

namespace api {

namespace {

// The content type of a driver's schema text, which is script source rather than JSON.
constexpr char kSchemaContentType[] = "application/javascript; charset=UTF-8";

// Answers a deferred request with an operation's JSON outcome.
template <typename T>
bll::Done<T> AnswerJSON(http::Later later) {
  return [later = std::move(later)](errors::Result<T> outcome) {
    later.Finish([&](http::Context& c) {
      if (!outcome) return http::ResError(c, outcome.error());
      http::ResJSON(c, 200, nlohmann::json(std::move(*outcome)));
    });
  };
}

}  // namespace

DriverAPI::DriverAPI(std::shared_ptr<bll::Driver> driver, std::shared_ptr<auth::Auther> auth)
    : Driver(std::move(driver)), Auth(std::move(auth)) {}

void DriverAPI::Register(http::Engine& engine) {
  auto self = shared_from_this();
  engine.Handle("POST", "/driver/driver/:id/change/config",
                [self](http::Context& c) { self->Reload(c); });
  engine.Handle("GET", "/driver/driver/list", [self](http::Context& c) { self->FindDrivers(c); });
  engine.Handle("POST", "/driver/driver/command", [self](http::Context& c) { self->Run(c); });
  engine.Handle("POST", "/driver/driver/batchRun", [self](http::Context& c) { self->BatchRun(c); });
  engine.Handle("GET", "/driver/driver/batchRunLog/:id",
                [self](http::Context& c) { self->GetBatchRunLog(c); });
  engine.Handle("POST", "/driver/driver/:id/tag", [self](http::Context& c) { self->WriteTag(c); });
  engine.Handle("GET", "/driver/driver/:id/schema", [self](http::Context& c) { self->Schema(c); });
  engine.Handle("POST", "/driver/driver/:id/debug", [self](http::Context& c) { self->Debug(c); });
  engine.Handle("GET", "/driver/driver", [self](http::Context& c) { self->Query(c); });
  engine.Handle("GET", "/driver/installInfo/:id",
                [self](http::Context& c) { self->GetInstallInfo(c); });
  engine.Handle("POST", "/driver/driver/install", [self](http::Context& c) { self->Install(c); });
}

void DriverAPI::Reload(http::Context& c) {
  // The body is not read: the group's stored instances are the configuration.
  auto later = c.Defer();
  Driver->ReloadAsync(
      later.ctx(), "", http::GetProjectID(c), c.Param("id"),
      bll::TimedReload<errors::Status>(bll::kReloadByHttp, [later](errors::Status st) {
        later.Finish([&](http::Context& answered) {
          if (!st) return http::ResError(answered, st.error());
          http::ResJSON(answered, 200, http::StatusResult{});
        });
      }));
}

void DriverAPI::FindDrivers(http::Context& c) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& d : Driver->FindDrivers(http::GetProjectName(c))) items.push_back(d.ToJSON());
  http::ResJSON(c, 200, items);
}

errors::Result<bll::Caller> DriverAPI::CallerOf(http::Context& c) const {
  bll::Caller caller;
  caller.ProjectID = http::GetProjectID(c);
  auto owner = Auth->ParseUserID(c.ctx(), http::GetToken(c));
  if (!owner) return errors::Fail(owner.error());
  caller.UserID = owner->user_id;
  caller.RequestType = c.Header("Request-Type");
  caller.RemoteAddr = c.ClientIP();
  return caller;
}

void DriverAPI::Run(http::Context& c) {
  entity::Command cmd;
  if (auto st = http::ParseJSON(c, &cmd); !st) return http::ResError(c, st.error());
  auto caller = CallerOf(c);
  if (!caller) return http::ResError(c, caller.error());
  auto later = c.Defer();
  Driver->RunAsync(later.ctx(), std::move(*caller), std::move(cmd),
                   bll::TimedOperation(bll::kOpCommand, AnswerJSON<nlohmann::json>(later)));
}

void DriverAPI::WriteTag(http::Context& c) {
  // The tag is named by the body's `id`; the path's :id is not read.
  entity::WriteTag tag;
  if (auto st = http::ParseJSON(c, &tag); !st) return http::ResError(c, st.error());
  auto caller = CallerOf(c);
  if (!caller) return http::ResError(c, caller.error());
  auto later = c.Defer();
  Driver->WriteTagAsync(later.ctx(), std::move(*caller), std::move(tag),
                        bll::TimedOperation(bll::kOpWriteTag, AnswerJSON<nlohmann::json>(later)));
}

void DriverAPI::BatchRun(http::Context& c) {
  entity::BatchRunConfig config;
  if (auto st = http::ParseJSON(c, &config); !st) return http::ResError(c, st.error());
  auto caller = CallerOf(c);
  if (!caller) return http::ResError(c, caller.error());
  auto later = c.Defer();
  Driver->BatchRunAsync(later.ctx(), std::move(*caller), std::move(config),
                        bll::TimedOperation(bll::kOpBatchRun, AnswerJSON<std::string>(later)));
}

void DriverAPI::GetBatchRunLog(http::Context& c) {
  http::ResJSON(c, 200, nlohmann::json(Driver->GetBatchRunLog(c.ctx(), c.Param("id"))));
}

void DriverAPI::Schema(http::Context& c) {
  auto later = c.Defer();
  Driver->SchemaAsync(later.ctx(), http::GetProjectID(c), c.Param("id"),
                      [later](errors::Result<std::string> text) {
                        later.Finish([&](http::Context& answered) {
                          if (!text) return http::ResError(answered, text.error());
                          // Sent as the driver wrote it: neither JSON-encoded nor rewritten like
                          // JSON answers.
                          http::ResRaw(answered, 200, kSchemaContentType, std::move(*text));
                        });
                      });
}

void DriverAPI::Debug(http::Context& c) {
  // The server hands over a body only once it has been read whole (a body over the size limit is
  // answered 413 before any handler runs), so there is no read failure left to answer here.
  std::string data = c.Body();
  auto later = c.Defer();
  Driver->DebugAsync(later.ctx(), http::GetProjectID(c), c.Param("id"), std::move(data),
                     AnswerJSON<nlohmann::json>(later));
}

void DriverAPI::Query(http::Context& c) {
  auto page = Driver->Query(c.ctx(), http::GetProjectID(c));
  if (!page) return http::ResError(c, page.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& info : page->items) items.push_back(info.ToJSON());
  c.SetHeader("count", std::to_string(page->count));
  http::ResJSON(c, 200, items);
}

void DriverAPI::GetInstallInfo(http::Context& c) {
  auto info = Driver->GetInstallInfo(c.ctx(), c.Param("id"));
  if (!info) return http::ResError(c, info.error());
  http::ResJSON(c, 200, info->ToJSON());
}

void DriverAPI::Install(http::Context& c) {
  entity::DriverInstallParam param;
  if (auto st = http::ParseJSON(c, &param); !st) return http::ResError(c, st.error());
  // Installations are always for the caller's project, whatever the body names.
  param.projectId = http::GetProjectID(c);
  auto id = Driver->Install(base::Context::Background(), std::move(param));
  if (!id) return http::ResError(c, id.error());
  http::ResJSON(c, 200, http::IDResult{*id});
}

}  // namespace api
