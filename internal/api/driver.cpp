// The driver-operation handlers: reload, connected drivers, schema, debug, the backend catalogue
// and installation.
#include "internal/api/driver.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/model/entity/documents.h"
#include "service/http/helpers.h"
#include "service/http/schema.h"

namespace api {

namespace {

// The content type of a driver's schema text, which is script source rather than JSON.
constexpr char kSchemaContentType[] = "application/javascript; charset=UTF-8";

}  // namespace

DriverAPI::DriverAPI(std::shared_ptr<bll::Driver> driver, std::shared_ptr<auth::Auther> auth)
    : Driver(std::move(driver)), Auth(std::move(auth)) {}

void DriverAPI::Register(http::Engine& engine) {
  auto self = shared_from_this();
  engine.Handle("POST", "/driver/driver/:id/change/config",
                [self](http::Context& c) { self->Reload(c); });
  engine.Handle("GET", "/driver/driver/list", [self](http::Context& c) { self->FindDrivers(c); });
  engine.Handle("GET", "/driver/driver/:id/schema", [self](http::Context& c) { self->Schema(c); });
  engine.Handle("POST", "/driver/driver/:id/debug", [self](http::Context& c) { self->Debug(c); });
  engine.Handle("GET", "/driver/driver", [self](http::Context& c) { self->Query(c); });
  engine.Handle("GET", "/driver/installInfo/:id",
                [self](http::Context& c) { self->GetInstallInfo(c); });
  engine.Handle("POST", "/driver/driver/install", [self](http::Context& c) { self->Install(c); });
}

void DriverAPI::Reload(http::Context& c) {
  // The body is not read: the group's stored instances are the configuration.
  auto st = Driver->Reload(c.ctx(), "", http::GetProjectID(c), c.Param("id"));
  if (!st) return http::ResError(c, st.error());
  http::ResJSON(c, 200, http::StatusResult{});
}

void DriverAPI::FindDrivers(http::Context& c) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& d : Driver->FindDrivers(http::GetProjectName(c))) items.push_back(d.ToJSON());
  http::ResJSON(c, 200, items);
}

void DriverAPI::Schema(http::Context& c) {
  auto text = Driver->Schema(c.ctx(), http::GetProjectID(c), c.Param("id"));
  if (!text) return http::ResError(c, text.error());
  // Sent as the driver wrote it: neither JSON-encoded nor rewritten like JSON answers.
  http::ResRaw(c, 200, kSchemaContentType, std::move(*text));
}

void DriverAPI::Debug(http::Context& c) {
  // The server hands over a body only once it has been read whole (a body over the size limit is
  // answered 413 before any handler runs), so there is no read failure left to answer here.
  std::string data = c.Body();
  auto answer = Driver->Debug(c.ctx(), http::GetProjectID(c), c.Param("id"), std::move(data));
  if (!answer) return http::ResError(c, answer.error());
  http::ResJSON(c, 200, *answer);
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
  auto id = Driver->Install(util::Context::Background(), std::move(param));
  if (!id) return http::ResError(c, id.error());
  http::ResJSON(c, 200, http::IDResult{*id});
}

}  // namespace api
