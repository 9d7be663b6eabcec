// Catalogue, installation and backend documents: JSON forms, and the nlohmann conversions of
// every document.
#include <stdexcept>

#include "internal/model/entity/documents.h"

namespace entity {
namespace {

// Progress as the platform writes numbers: whole values without a fraction.
void PutStage(OrderedJson& o, double progress) {
  // The cast cuts toward zero, so the comparison holds only for whole values: 50.0 becomes 50 and
  // matches, while 12.5 becomes 12 and does not.
  if (progress == static_cast<double>(static_cast<int64_t>(progress))) {
    // nlohmann prints a double of 50 as 50.0; stored as an integer it comes out as 50.
    o["progress"] = static_cast<int64_t>(progress);
  } else {
    o["progress"] = progress;
  }
}

}  // namespace

// Reads are not checked one by one: the reader keeps the status, and Done combines it with the
// filled value into the result. The other decoders here work the same way. groupName is neither
// read here nor written by ToJSON, so an entry passed through JSON loses its group.
errors::Result<DriverInfo> DriverInfo::FromJSON(const Json& j) {
  DriverInfo v;
  JsonReader r(j, "DriverInfo");
  r.Str("name", &v.name);
  r.Str("driverId", &v.driverId);
  r.Str("driverType", &v.driverType);
  r.Str("description", &v.description);
  r.Str("version", &v.version);
  r.Str("localVersion", &v.localVersion);
  r.Str("url", &v.url);
  return Done(r, std::move(v));
}

OrderedJson DriverInfo::ToJSON() const {
  return OrderedJson{{"name", name},
                     {"driverId", driverId},
                     {"driverType", driverType},
                     {"description", description},
                     {"version", version},
                     {"localVersion", localVersion},
                     {"url", url}};
}

errors::Result<DriverInstallParam> DriverInstallParam::FromJSON(const Json& j) {
  DriverInstallParam v;
  JsonReader r(j, "DriverInstallParam");
  r.Str("id", &v.id);
  r.Str("projectId", &v.projectId);
  r.Str("url", &v.url);
  r.Str("instanceId", &v.instanceId);
  return Done(r, std::move(v));
}

OrderedJson DriverInstallParam::ToJSON() const {
  return OrderedJson{
      {"id", id}, {"projectId", projectId}, {"url", url}, {"instanceId", instanceId}};
}

errors::Result<DownloadStage> DownloadStage::FromJSON(const Json& j) {
  DownloadStage v;
  JsonReader r(j, "DownloadStage");
  r.Number("progress", &v.progress);
  r.Str("url", &v.url);
  r.Str("err", &v.err);
  return Done(r, std::move(v));
}

// Keys appear in the order they are put in, progress first. The last argument of PutStr leaves err
// out when it is empty, so a stage without an error has just progress and url.
OrderedJson DownloadStage::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStage(o, progress);
  o["url"] = url;
  PutStr(o, "err", err, true);
  return o;
}

errors::Result<InstallStage> InstallStage::FromJSON(const Json& j) {
  InstallStage v;
  JsonReader r(j, "InstallStage");
  r.Number("progress", &v.progress);
  r.Str("name", &v.name);
  r.Str("err", &v.err);
  return Done(r, std::move(v));
}

OrderedJson InstallStage::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStage(o, progress);
  o["name"] = name;
  PutStr(o, "err", err, true);
  return o;
}

errors::Result<RunStage> RunStage::FromJSON(const Json& j) {
  RunStage v;
  JsonReader r(j, "RunStage");
  r.Number("progress", &v.progress);
  r.Str("name", &v.name);
  r.Str("outInfo", &v.outInfo);
  r.Str("err", &v.err);
  return Done(r, std::move(v));
}

OrderedJson RunStage::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStage(o, progress);
  o["name"] = name;
  o["outInfo"] = outInfo;
  PutStr(o, "err", err, true);
  return o;
}

// The stages are read into optionals, which lets ToJSON tell a stage that was not given from one
// with progress 0.
errors::Result<InstallInfo> InstallInfo::FromJSON(const Json& j) {
  InstallInfo v;
  JsonReader r(j, "InstallInfo");
  r.Str("id", &v.id);
  r.Str("err", &v.err);
  r.Doc("download", &v.download);
  r.Doc("install", &v.install);
  r.Doc("run", &v.run);
  return Done(r, std::move(v));
}

OrderedJson InstallInfo::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  o["id"] = id;
  PutStr(o, "err", err, true);
  // An unset stage gets no key at all, neither null nor an empty object. With only download set,
  // at progress 50 and without errors, the result is
  // {"id":"a","download":{"progress":50,"url":"u"}}.
  if (download) o["download"] = download->ToJSON();
  if (install) o["install"] = install->ToJSON();
  if (run) o["run"] = run->ToJSON();
  return o;
}

errors::Result<ServiceJson> ServiceJson::FromJSON(const Json& j) {
  ServiceJson v;
  JsonReader r(j, "ServiceJson");
  r.Str("name", &v.name);
  r.Str("state", &v.state);
  return Done(r, std::move(v));
}

OrderedJson ServiceJson::ToJSON() const { return OrderedJson{{"name", name}, {"state", state}}; }

errors::Result<ServiceInfo> ServiceInfo::FromJSON(const Json& j) {
  ServiceInfo v;
  JsonReader r(j, "ServiceInfo");
  r.Str("runEnv", &v.runEnv);
  r.Docs("services", &v.services);
  return Done(r, std::move(v));
}

OrderedJson ServiceInfo::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  o["runEnv"] = runEnv;
  // Passing false keeps the services key in the output even when there is nothing to list, unlike
  // the true used for err.
  PutDocs(o, "services", services, false);
  return o;
}

errors::Result<ErrorItem> ErrorItem::FromJSON(const Json& j) {
  ErrorItem v;
  JsonReader r(j, "ErrorItem");
  r.Int("code", &v.code);
  r.Str("message", &v.message);
  return Done(r, std::move(v));
}

OrderedJson ErrorItem::ToJSON() const { return OrderedJson{{"code", code}, {"message", message}}; }

errors::Result<ErrorResult> ErrorResult::FromJSON(const Json& j) {
  ErrorResult v;
  JsonReader r(j, "ErrorResult");
  // v.error is a plain member while Doc fills an optional, so the item goes through a local one.
  // Without an item, v.error keeps its defaults: code 0 and an empty message.
  std::optional<ErrorItem> item;
  r.Doc("error", &item);
  if (item) v.error = std::move(*item);
  return Done(r, std::move(v));
}

OrderedJson ErrorResult::ToJSON() const { return OrderedJson{{"error", error.ToJSON()}}; }

// nlohmann finds these free functions by argument-dependent lookup, so they must stay in the
// namespace of the types. from_json has no return value to carry a failure and therefore throws; v
// is assigned only after decoding succeeded, so a decoding error leaves it as it was. to_json
// converts to Json, so callers that need declaration order should use ToJSON directly.
#define ENTITY_ADL(T)                                         \
  void to_json(Json& j, const T& v) { j = Json(v.ToJSON()); } \
  void from_json(const Json& j, T& v) {                       \
    auto r = T::FromJSON(j);                                  \
    if (!r) throw std::runtime_error(r.error().Text());       \
    v = std::move(*r);                                        \
  }
// This list must match the one in documents.h: a type declared there but left out here compiles,
// then fails to link where its conversion is used.
ENTITY_ADL(ElectronicSignature)
ENTITY_ADL(Command)
ENTITY_ADL(WriteTag)
ENTITY_ADL(BatchRunConfig)
ENTITY_ADL(DriverInstanceAutoReload)
ENTITY_ADL(DeviceSchema)
ENTITY_ADL(TableDataSchema)
ENTITY_ADL(TableSchema)
ENTITY_ADL(TableStruct)
ENTITY_ADL(DriverInstanceConfig)
ENTITY_ADL(DriverTableData)
ENTITY_ADL(Log)
ENTITY_ADL(Driver)
ENTITY_ADL(DriverInfo)
ENTITY_ADL(DriverInstallParam)
ENTITY_ADL(DownloadStage)
ENTITY_ADL(InstallStage)
ENTITY_ADL(RunStage)
ENTITY_ADL(InstallInfo)
ENTITY_ADL(ServiceJson)
ENTITY_ADL(ServiceInfo)
ENTITY_ADL(ErrorItem)
ENTITY_ADL(ErrorResult)
#undef ENTITY_ADL

}  // namespace entity
