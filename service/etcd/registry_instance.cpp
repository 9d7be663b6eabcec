// Instance records: key and JSON form.
#include "service/etcd/registry_instance.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace etcd {

// Turns a service instance into its registry key and JSON record, and a record back into an
// instance. The functions share no state, and reading is more lenient than writing: the writer
// puts out every field, while the reader accepts missing ones.
std::string InstanceKey(const std::string& ns, const ServiceInstance& instance) {
  return fmt::format("{}/{}/{}", ns, instance.name, instance.id);
}

std::string InstanceJSON(const ServiceInstance& instance) {
  nlohmann::ordered_json doc;
  doc["id"] = instance.id;
  doc["name"] = instance.name;
  doc["version"] = instance.version;
  // Set up front so that empty metadata is written as {} and not as null.
  doc["metadata"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : instance.metadata) doc["metadata"][k] = v;
  doc["endpoints"] = instance.endpoints;
  return base::WriteJSON(doc);
}

// Absent or null fields stay empty and unknown ones are ignored, so {"id":"a1"} yields an instance
// with only an id. A field of the wrong type fails the whole record, as the conversion throws and
// the catch below turns that into an error.
errors::Result<ServiceInstance> ParseInstance(const std::string& json) {
  // Records come from the shared registry: parsed under the nesting limit of outside documents.
  auto parsed = base::ParseJSON(json);
  if (!parsed)
    return errors::Fail(errors::Error::Newf("instance record: {}", parsed.error().Text()));
  const nlohmann::json& doc = *parsed;
  try {
    if (!doc.is_object())
      return errors::Fail(errors::Error::New("instance record is not an object"));
    ServiceInstance out;
    auto text = [&](const char* key) {
      auto it = doc.find(key);
      return it == doc.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    out.id = text("id");
    out.name = text("name");
    out.version = text("version");
    if (auto it = doc.find("metadata"); it != doc.end() && !it->is_null()) {
      // Values must be strings: {"weight":5} is rejected, {"weight":"5"} is accepted.
      out.metadata = it->get<std::map<std::string, std::string>>();
    }
    if (auto it = doc.find("endpoints"); it != doc.end() && !it->is_null()) {
      out.endpoints = it->get<std::vector<std::string>>();
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::Error::Newf("instance record: {}", e.what()));
  }
}

}  // namespace etcd
