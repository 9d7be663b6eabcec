// DriverCatalogue: the catalogue requests, connected drivers, schema and debug exchanges.
#include "internal/bll/driver_catalogue.h"

#include <cctype>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/executor.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/driver_instance_base.h"
#include "internal/bll/driver_link.h"
#include "internal/bll/road.h"

namespace bll {
namespace {

using Json = nlohmann::json;
using Kind = apiclient::BackendFailure::Kind;
using model::StreamKind;

// Turns the failure kind into the response code that callers see. Signing, decoding and transport
// failures wrap the underlying error, while an error answered by the backend is rebuilt from its
// own message text.
errors::Error CatalogueError(const apiclient::BackendFailure& f) {
  switch (f.kind) {
    case Kind::kSign:
      return errors::Wrap400(f.err, errors::kCodeDriverCatalogueSign, nullptr);
    case Kind::kDecode:
      return errors::Wrap400(f.err, errors::kCodeDriverCatalogueErrorDecode, nullptr);
    case Kind::kAnswer:
      return errors::New400Response(errors::kCodeDriverCatalogueError, f.message);
    // Transport failures leave the switch for the shared return below, which also gives the
    // function a result for a kind that matches no case.
    case Kind::kTransport:
      break;
  }
  return errors::Wrap400(f.err, errors::kCodeDriverCatalogueRequest, nullptr);
}

// One signed backend request whose success body is a JSON document (any kind, null included).
errors::Result<Json> Send(const apiclient::BackendSettings& settings, const std::string& method,
                          const std::string& path, const apiclient::QueryParams& query = {},
                          const std::optional<Json>& body = std::nullopt) {
  // Success covers any JSON kind, so each caller has to check the shape of the document before
  // reading it.
  auto answer = apiclient::BackendRequest<Json>(settings, method, path, query, body);
  if (!answer) return errors::Fail(CatalogueError(answer.error()));
  return std::move(*answer);
}

// A success body that is not what the request answers is treated like an undecodable answer.
errors::Error Undecodable(const std::string& what) {
  return errors::Wrap400(errors::Error::New(what), errors::kCodeDriverCatalogueErrorDecode, nullptr);
}

}  // namespace

// `link_` and `command_road_` are kept as references, so both must outlive this object;
// `instances_` is shared and may be null, which DebugTarget checks before using it.
DriverCatalogue::DriverCatalogue(apiclient::BackendSettings backend,
                                 std::shared_ptr<DriverInstanceBase> instances, DriverLink& link,
                                 base::Executor& command_road)
    : backend_(std::move(backend)),
      instances_(std::move(instances)),
      link_(link),
      command_road_(command_road) {}

errors::Result<Page<entity::DriverInfo>> DriverCatalogue::Query(const base::Context&,
                                                                const std::string& project_id) {
  auto doc = Send(backend_, "GET", "/api/backend/driver", {{"projectId", project_id}});
  if (!doc) return errors::Fail(doc.error());
  Page<entity::DriverInfo> page;
  if (doc->is_null()) return page;  // a backend with no catalogue answers null
  if (!doc->is_array()) return errors::Fail(Undecodable("driver catalogue is not an array"));
  for (const auto& item : *doc) {
    auto info = entity::DriverInfo::FromJSON(item);
    // One entry that does not decode fails the whole query; the entries already collected are
    // dropped and no partial page is returned.
    if (!info) return errors::Fail(errors::Wrap400(info.error(), errors::kCodeDriverCatalogueErrorDecode, nullptr));
    page.items.push_back(std::move(*info));
  }
  // The count is taken from the decoded list itself, so it equals the number of items returned:
  // three entries give 3.
  page.count = static_cast<int64_t>(page.items.size());
  return page;
}

errors::Result<entity::InstallInfo> DriverCatalogue::GetInstallInfo(const base::Context&,
                                                                    const std::string& id) {
  // The id becomes part of the path, so it is escaped to stay one segment; a slash inside it would
  // otherwise split the path.
  auto doc =
      Send(backend_, "GET", "/api/backend/installInfo/" + apiclient::EscapePathSegment(id));
  if (!doc) return errors::Fail(doc.error());
  auto info = entity::InstallInfo::FromJSON(*doc);
  if (!info) return errors::Fail(errors::Wrap400(info.error(), errors::kCodeDriverCatalogueErrorDecode, nullptr));
  return std::move(*info);
}

errors::Result<std::string> DriverCatalogue::Install(const base::Context&,
                                                     entity::DriverInstallParam param) {
  // Checked before any request is made, so a missing instance id never reaches the backend.
  if (param.instanceId.empty()) {
    return errors::Fail(errors::New400Response(errors::kCodeDriverInstallNoInstanceId,
                                               errors::kMsgDriverInstallNoInstanceId));
  }
  Json body = param;
  // The empty braces fill the query parameter, so that `body` lands in the optional body argument
  // of Send.
  auto doc = Send(backend_, "POST", "/api/backend/driver/install", {}, body);
  if (!doc) return errors::Fail(doc.error());
  // The backend answers {"id": ...}; a missing id reads as empty, like any absent field.
  if (!doc->is_object()) return errors::Fail(Undecodable("install answer is not an object"));
  // On a value that is not an object, find returns end(), so without the check above an array
  // answer would pass for a missing id and be reported as success.
  auto id = doc->find("id");
  if (id == doc->end() || id->is_null()) return std::string();
  // A numeric id such as {"id": 7} is refused, not converted; get<std::string> would throw on it.
  if (!id->is_string()) return errors::Fail(Undecodable("install answer id is not a string"));
  return id->get<std::string>();
}

std::vector<entity::Driver> DriverCatalogue::FindDrivers(const std::string& project_id) {
  // Answered through the driver link, not by a backend request, so the result does not depend on
  // the catalogue.
  return link_.Service().Drivers(project_id);
}

errors::Result<std::string> DriverCatalogue::Schema(const base::Context& ctx,
                                                    const std::string& project_id,
                                                    const std::string& driver_id) {
  // Blocks the calling thread until the exchange ends. The driver is addressed by project and
  // driver id together, while Debug addresses an instance by its id alone.
  auto text = link_.CallAndWait<StreamKind::kSchema>(ctx, {project_id, driver_id},
                                                     driver::SchemaRequest());
  if (!text) return errors::Fail(errors::Wrap400(text.error(), errors::kCodeDriverExchange, nullptr));
  return std::move(*text);
}

void DriverCatalogue::SchemaAsync(const base::Context& ctx, const std::string& project_id,
                                  const std::string& driver_id, Done<std::string> done) {
  // The callback captures only `done` and nothing of this object; it applies the same error
  // wrapping as Schema, so both forms report a failed exchange with the same code.
  link_.Call<StreamKind::kSchema>(
      ctx, {project_id, driver_id}, driver::SchemaRequest(),
      [done = std::move(done)](errors::Result<std::string> text) {
        if (!text) {
          return done(
              errors::Fail(errors::Wrap400(text.error(), errors::kCodeDriverExchange, nullptr)));
        }
        done(std::move(*text));
      });
}

// Picks the first instance in list order that is not disabled: with A disabled, then B and C
// enabled, the answer is B's id. Debug and DebugAsync both go through here, so they choose their
// target by the same rule.
errors::Result<std::string> DriverCatalogue::DebugTarget(const base::Context& ctx,
                                                         const std::string& project_id,
                                                         const std::string& group_id) {
  if (!instances_) return errors::Fail(errors::Error::New("driver instances not wired"));
  auto instances = instances_->QueryOneOrClusterInstance(ctx, project_id, group_id);
  if (!instances) return errors::Fail(instances.error());
  for (const auto& instance : *instances) {
    if (!instance.disable) return instance.id;
  }
  // Reached both when the group has no such instance and when all of them are disabled; callers
  // get the same 400 response for either.
  return errors::Fail(errors::New400Response(errors::kCodeDriverServiceNotFound,
                                             errors::kMsgDriverServiceNotFound));
}

errors::Result<nlohmann::json> DriverCatalogue::Debug(const base::Context& ctx,
                                                      const std::string& project_id,
                                                      const std::string& group_id,
                                                      std::string data) {
  // Lookup errors are passed on as they are, so a missing target keeps its own code; only failures
  // of the exchange itself are wrapped with the exchange code below.
  auto target = DebugTarget(ctx, project_id, group_id);
  if (!target) return errors::Fail(target.error());
  auto answer =
      link_.CallAndWait<StreamKind::kDebug>(ctx, *target, DebugMessage(std::move(data)));
  if (!answer) return errors::Fail(errors::Wrap400(answer.error(), errors::kCodeDriverExchange, nullptr));
  return std::move(*answer);
}

void DriverCatalogue::DebugAsync(const base::Context& ctx, const std::string& project_id,
                                 const std::string& group_id, std::string data,
                                 Done<nlohmann::json> done) {
  // The target's lookup reads the store: it runs on the command road.
  bool queued = command_road_.TryPost([this, ctx, project_id, group_id, data, done]() mutable {
    // This runs later on the command road and uses `this`, so the catalogue must still exist when
    // the queued work starts.
    auto target = DebugTarget(ctx, project_id, group_id);
    if (!target) return done(errors::Fail(target.error()));
    // The road's thread is not held for the driver's answer: Call takes a callback, and `done`
    // moves into it. The outer lambda is mutable because moving out of its captured `data` and
    // `done` needs them to be non-const.
    link_.Call<StreamKind::kDebug>(
        ctx, *target, DebugMessage(std::move(data)),
        [done = std::move(done)](errors::Result<nlohmann::json> answer) {
          if (!answer) {
            return done(errors::Fail(
                errors::Wrap400(answer.error(), errors::kCodeDriverExchange, nullptr)));
          }
          done(std::move(*answer));
        });
  });
  // The lambda captured a copy of `done`, so this one is still usable when the road refuses the
  // work. In that case the lambda does not run, and the busy error is delivered here, on the
  // caller's own thread, before DebugAsync returns.
  if (!queued) done(errors::Fail(RoadBusy(command_road_.Name())));
}

}  // namespace bll
