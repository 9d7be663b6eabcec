// DriverService: the in-memory registry of connected driver services by service id.
//
// Lock order: the registry lock, then a Service's slot lock (Add...StreamServer holds the first
// while setting the slot); never the reverse. Pending tables and DriverError have locks of their
// own and are never taken while the registry lock is held.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/model/entity/documents.h"
#include "internal/model/service.h"

namespace model {

class DriverService {
 public:
  using ServiceMapType = std::unordered_map<std::string, std::shared_ptr<Service>>;

  // Gets or creates the entry of meta.ServiceId (a new entry takes `meta` and six empty tables)
  // and puts `stream` into its slot of kind K, replacing any stream there.
  template <StreamKind K>
  std::shared_ptr<Service> AddStreamServer(const metadata::MetaData& meta,
                                           std::shared_ptr<StreamServerOf<K>> stream) {
    std::unique_lock lock(lock_);
    auto& entry = services_[meta.ServiceId];
    if (!entry) entry = std::make_shared<Service>(meta);
    entry->AddStreamServer<K>(std::move(stream));
    return entry;
  }

  std::shared_ptr<Service> AddSchemaStreamServer(const metadata::MetaData& meta,
                                                 std::shared_ptr<SchemaStreamServer> s) {
    return AddStreamServer<StreamKind::kSchema>(meta, std::move(s));
  }
  std::shared_ptr<Service> AddStartStreamServer(const metadata::MetaData& meta,
                                                std::shared_ptr<StartStreamServer> s) {
    return AddStreamServer<StreamKind::kStart>(meta, std::move(s));
  }
  std::shared_ptr<Service> AddRunStreamServer(const metadata::MetaData& meta,
                                              std::shared_ptr<RunStreamServer> s) {
    return AddStreamServer<StreamKind::kRun>(meta, std::move(s));
  }
  std::shared_ptr<Service> AddWriteTagStreamServer(const metadata::MetaData& meta,
                                                   std::shared_ptr<WriteTagStreamServer> s) {
    return AddStreamServer<StreamKind::kWriteTag>(meta, std::move(s));
  }
  std::shared_ptr<Service> AddBatchRunStreamServer(const metadata::MetaData& meta,
                                                   std::shared_ptr<BatchRunStreamServer> s) {
    return AddStreamServer<StreamKind::kBatchRun>(meta, std::move(s));
  }
  std::shared_ptr<Service> AddDebugStreamServer(const metadata::MetaData& meta,
                                                std::shared_ptr<DebugStreamServer> s) {
    return AddStreamServer<StreamKind::kDebug>(meta, std::move(s));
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
  // Guards services_. Read-only operations share it.
  mutable std::shared_mutex lock_;
  ServiceMapType services_;
};

}  // namespace model
