// DriverInstance: columns, JSON forms and conversions.
#include "internal/model/entity/driver_instance.h"

#include "errors/codes.h"
#include "internal/model/entity/convert.h"

namespace entity {

using store::Column;
using store::ColumnType;

const store::Fields<DriverInstance>& DriverInstance::StoreFields() {
  using R = DriverInstance;
  // The column list is put together on the first call and never freed; later calls return the same
  // object. Taking the address at the end of the chain works because Add returns a reference.
  static const auto* fields =
      &(*new store::Fields<R>())
           .Add(Column{.name = "id",
                       .primary_key = true,
                       .unique = true,
                       .comment = "驱动实例唯一标识"},
                &R::id)
           .Add(Column{.name = "name", .unique = true, .comment = "驱动实例名称"}, &R::name)
           .Add(Column{.name = "groupId", .comment = "驱动实例组唯一标识"}, &R::groupId)
           .Add(Column{.name = "driverType", .comment = "驱动类型"}, &R::driverType)
           .Add(Column{.name = "IsDriverTemplate",
                       .type = ColumnType::kBool,
                       .nullable = true,
                       .comment = "是否是驱动模板"},
                &R::IsDriverTemplate)
           .Add(Column{.name = "runMode",
                       .comment = "运行模式(one:单实例,cluster:集群,node:集群节点)"},
                &R::runMode)
           .Add(Column{.name = "userId", .size = 24, .nullable = true, .comment = "用户id"},
                &R::userId)
           .Add(Column{.name = "disable",
                       .type = ColumnType::kBool,
                       .nullable = true,
                       .comment = "禁用状态"},
                &R::disable)
           .Add(Column{.name = "device", .nullable = true, .comment = "设备配置"}, &R::device)
           .Add(Column{.name = "template", .nullable = true, .comment = "模板配置"}, &R::template_)
           .Add(Column{.name = "distributed", .comment = "驱动实例分布"}, &R::distributed)
           .Add(Column{.name = "autoReload", .nullable = true, .comment = "自动重载"},
                &R::autoReload)
           .Add(Column{.name = "createTime",
                       .type = ColumnType::kTime,
                       .comment = "驱动实例创建时间",
                       .insert_time = true},
                &R::createTime);
  return *fields;
}

// device, template and autoReload go out as the JSON text held in their columns, so a reader gets
// strings to decode, not nested objects. DriverInstanceSchema has the nested form.
OrderedJson DriverInstance::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, true);
  PutStr(o, "name", name, true);
  PutStr(o, "groupId", groupId, true);
  PutStr(o, "driverType", driverType, true);
  if (IsDriverTemplate) o["IsDriverTemplate"] = *IsDriverTemplate;
  PutStr(o, "runMode", runMode, true);
  // These optionals are written whenever they are set, so an explicit false or an empty user id is
  // kept and only unset values drop out.
  if (userId) o["userId"] = *userId;
  if (disable) o["disable"] = *disable;
  if (device) o["device"] = *device;
  if (template_) o["template"] = *template_;
  // The presence test must come first, since an unset optional may not be dereferenced; an empty
  // value is then left out like the plain strings.
  if (distributed) PutStr(o, "distributed", *distributed, true);
  PutStr(o, "autoReload", autoReload, true);
  if (createTime) o["createTime"] = FormatTime(*createTime);
  return o;
}

// state and url exist only in this form: ToEntity does not store them and FromEntity does not
// touch them, so a caller that wants them after loading a record has to fill them in.
errors::Result<DriverInstanceSchema> DriverInstanceSchema::FromJSON(const Json& j) {
  DriverInstanceSchema v;
  JsonReader r(j, "DriverInstanceSchema");
  r.Str("id", &v.id);
  r.Str("name", &v.name);
  r.Str("groupId", &v.groupId);
  r.Str("driverType", &v.driverType);
  r.Str("runMode", &v.runMode);
  r.Str("state", &v.state);
  r.Object("user", &v.user);
  r.Bool("disable", &v.disable);
  r.Bool("isDriverTemplate", &v.isDriverTemplate);
  r.Object("device", &v.device);
  r.Object("template", &v.template_);
  r.Str("createTime", &v.createTime);
  r.Str("url", &v.url);
  r.Object("autoReload", &v.autoReload);
  r.Str("distributed", &v.distributed);
  if (!r.status()) return errors::Fail(r.status().error());
  return v;
}

OrderedJson DriverInstanceSchema::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, true);
  PutStr(o, "name", name, true);
  PutStr(o, "groupId", groupId, true);
  PutStr(o, "driverType", driverType, true);
  PutStr(o, "runMode", runMode, true);
  PutStr(o, "state", state, true);
  PutJson(o, "user", user, true);
  PutBool(o, "disable", disable, true);
  PutBool(o, "isDriverTemplate", isDriverTemplate, true);
  PutJson(o, "device", device, true);
  PutJson(o, "template", template_, true);
  PutStr(o, "createTime", createTime, true);
  PutStr(o, "url", url, true);
  PutJson(o, "autoReload", autoReload, true);
  PutStr(o, "distributed", distributed, true);
  return o;
}

// Objects become JSON text and a user shrinks to its id; null objects and an empty distributed or
// createTime leave their columns unset. The first conversion that fails ends the method with the
// field's name in the error, and the half-filled entity is dropped.
errors::Result<DriverInstance> DriverInstanceSchema::ToEntity() const {
  DriverInstance e;
  e.id = id;
  e.name = name;
  e.groupId = groupId;
  e.driverType = driverType;
  e.runMode = runMode;
  if (!user.is_null()) {
    auto it = user.find("id");
    // A user object without a string id gives an empty userId, which differs from the unset userId
    // of a null user: FromEntity turns the empty one back into {"id":""}.
    e.userId = it != user.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  if (!distributed.empty()) e.distributed = distributed;
  e.disable = disable;
  e.IsDriverTemplate = isDriverTemplate;
  // Each tuple ties a field name, needed for the error, to its source and target. The tuples hold
  // pointers, so writing through a copied one still reaches e.
  for (auto [field, value, target] : {std::tuple{"device", &device, &e.device},
                                      std::tuple{"template", &template_, &e.template_}}) {
    if (value->is_null()) continue;
    auto text = EncodeJSON(*value);
    if (!text)
      return errors::Fail(FieldError(text.error(), errors::kCodeInstanceFieldConvert, field));
    *target = *text;
  }
  // autoReload is handled apart from the loop because its target is a plain string, not an
  // optional. Empty text stands for absent there, which is what FromEntity tests.
  if (!autoReload.is_null()) {
    auto text = EncodeJSON(autoReload);
    if (!text) {
      return errors::Fail(
          FieldError(text.error(), errors::kCodeInstanceFieldConvert, "autoReload"));
    }
    e.autoReload = *text;
  }
  if (!createTime.empty()) {
    auto t = ParseInputTime(createTime);
    if (!t)
      return errors::Fail(FieldError(t.error(), errors::kCodeInstanceFieldConvert, "createTime"));
    e.createTime = *t;
  }
  return e;
}

// The reverse of ToEntity, filling an existing schema. Unset columns do not reset members, so
// start with a fresh one. Plain members are assigned before the JSON columns are decoded, so a
// failure leaves the schema partly filled.
errors::Status DriverInstanceSchema::FromEntity(const DriverInstance& e) {
  id = e.id;
  name = e.name;
  groupId = e.groupId;
  driverType = e.driverType;
  runMode = e.runMode;
  if (e.disable) disable = *e.disable;
  if (e.IsDriverTemplate) isDriverTemplate = *e.IsDriverTemplate;
  if (e.distributed) distributed = *e.distributed;
  for (auto [field, text, target] : {std::tuple{"device", &e.device, &device},
                                     std::tuple{"template", &e.template_, &template_}}) {
    // text points to an optional: *text tells whether the column is set and **text is its JSON
    // text. An unset column leaves the target as it was.
    if (!*text) continue;
    auto parsed = DecodeJSON(**text);
    if (!parsed) {
      return errors::Fail(FieldError(parsed.error(), errors::kCodeInstanceFieldConvert, field));
    }
    *target = std::move(*parsed);
  }
  if (!e.autoReload.empty()) {
    auto parsed = DecodeJSON(e.autoReload);
    if (!parsed) {
      return errors::Fail(
          FieldError(parsed.error(), errors::kCodeInstanceFieldConvert, "autoReload"));
    }
    autoReload = std::move(*parsed);
  }
  // The entity holds just the user's id, so user becomes an object with that single key, for
  // example {"id":"u1"}.
  if (e.userId) user = Json{{"id", *e.userId}};
  if (e.createTime) createTime = FormatTime(*e.createTime);
  return {};
}

}  // namespace entity
