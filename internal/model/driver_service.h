// DriverService: the in-memory registry of connected driver services by service id.
//
// Lock order: the registry lock, then a Service's slot lock (Add...StreamServer holds the first
// while setting the slot); never the reverse. Pending tables and DriverError have locks of their
// own and are never taken while the registry lock is held.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "internal/model/entity/documents.h"
#include "internal/model/entity/meta_data.h"
#include "internal/model/service.h"

namespace model {

// How many driver services the registry holds unless told otherwise.
inline constexpr size_t kDefaultMaxServices = 20000;

class DriverService {
 public:
  using ServiceMapType = std::unordered_map<std::string, std::shared_ptr<Service>>;

  // At most `max_services` entries (0: kDefaultMaxServices): a stream of a service that is not
  // registered yet is refused once that many are, so that random service ids cannot grow the
  // registry without end. Streams of registered services are always taken.
  explicit DriverService(size_t max_services = kDefaultMaxServices);

  // Gets or creates the entry of meta.ServiceId (a new entry takes `meta` and six empty tables)
  // and puts `stream` into its slot of kind K, replacing any stream there. Fails, and changes
  // nothing, when a new entry would exceed the bound.
  template <StreamKind K>
  errors::Result<std::shared_ptr<Service>> AddStreamServer(
      const entity::MetaData& meta, std::shared_ptr<StreamServerOf<K>> stream) {
    std::unique_lock lock(lock_);
    auto it = services_.find(meta.ServiceId);
    if (it == services_.end()) {
      if (services_.size() >= max_services_) return errors::Fail(RegistryFull());
      it = services_.emplace(meta.ServiceId, std::make_shared<Service>(meta)).first;
    }
    it->second->AddStreamServer<K>(std::move(stream));
    return it->second;
  }

  using Added = errors::Result<std::shared_ptr<Service>>;
  Added AddSchemaStreamServer(const entity::MetaData& meta,
                              std::shared_ptr<SchemaStreamServer> s) {
    return AddStreamServer<StreamKind::kSchema>(meta, std::move(s));
  }
  Added AddStartStreamServer(const entity::MetaData& meta, std::shared_ptr<StartStreamServer> s) {
    return AddStreamServer<StreamKind::kStart>(meta, std::move(s));
  }
  Added AddRunStreamServer(const entity::MetaData& meta, std::shared_ptr<RunStreamServer> s) {
    return AddStreamServer<StreamKind::kRun>(meta, std::move(s));
  }
  Added AddWriteTagStreamServer(const entity::MetaData& meta,
                                std::shared_ptr<WriteTagStreamServer> s) {
    return AddStreamServer<StreamKind::kWriteTag>(meta, std::move(s));
  }
  Added AddBatchRunStreamServer(const entity::MetaData& meta,
                                std::shared_ptr<BatchRunStreamServer> s) {
    return AddStreamServer<StreamKind::kBatchRun>(meta, std::move(s));
  }
  Added AddDebugStreamServer(const entity::MetaData& meta, std::shared_ptr<DebugStreamServer> s) {
    return AddStreamServer<StreamKind::kDebug>(meta, std::move(s));
  }

  // Removes the entry of `service_id` only while its slot of kind K still holds `stream`: the
  // end of a stream that a reconnect has already replaced (in this entry or in a newer one)
  // leaves the driver's new registration alone. True when the entry was removed.
  template <StreamKind K>
  bool DeleteServiceIfCurrent(const std::string& service_id, const StreamServerOf<K>* stream) {
    if (stream == nullptr) return false;  // an empty slot is nobody's
    std::unique_lock lock(lock_);
    auto it = services_.find(service_id);
    if (it == services_.end() || it->second->GetStreamServer<K>().get() != stream) return false;
    services_.erase(it);
    return true;
  }

  // Removes the entry of `service_id` if present. Its streams stay open and its waiting
  // requests are not woken here: the stream handlers do that for their own stream.
  void DeleteService(const std::string& service_id);

  // A snapshot of the table.
  ServiceMapType ServiceMap() const;

  // One item per registered service of the project: id = driver type, name = driver name.
  std::vector<entity::Driver> Drivers(const std::string& project_id) const;

  // The entry of `service_id`, or status 400, code 130010012 "未找到运行的驱动服务".
  errors::Result<std::shared_ptr<Service>> GetServiceById(const std::string& service_id) const;

  // Any one entry of the project with driver type `driver_id`, or the same error.
  errors::Result<std::shared_ptr<Service>> GetService(const std::string& project_id,
                                                      const std::string& driver_id) const;

 private:
  // The refusal of a new entry once max_services_ are registered.
  errors::Error RegistryFull() const;

  const size_t max_services_;
  // Guards services_. Read-only operations share it.
  mutable std::shared_mutex lock_;
  ServiceMapType services_;
};

}  // namespace model
