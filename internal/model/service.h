// Service: one connected driver process, with the sending side of each stream it opened and the
// six tables in which requests sent to it wait for their answers.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "errors/error.h"
#include "internal/model/entity/meta_data.h"
#include "internal/model/result.h"
#include "internal/model/stream_kind.h"

namespace model {

// The sending side of an open driver stream. Sends from many tasks are queued and written one at
// a time in the order queued; Send never waits for the write itself.
template <typename Out>
class StreamServer {
 public:
  virtual ~StreamServer() = default;
  // Queues `message`; fails with the transport's reason once the stream can no longer send.
  virtual errors::Status Send(Out message) = 0;
  // Ends the stream from the service's side after the write in progress (what waits behind it
  // is dropped): the driver sees UNAVAILABLE with `why`.
  virtual void End(const std::string& why) = 0;
};

template <StreamKind K>
using StreamServerOf = StreamServer<OutOf<K>>;

using SchemaStreamServer = StreamServerOf<StreamKind::kSchema>;
using StartStreamServer = StreamServerOf<StreamKind::kStart>;
using RunStreamServer = StreamServerOf<StreamKind::kRun>;
using WriteTagStreamServer = StreamServerOf<StreamKind::kWriteTag>;
using BatchRunStreamServer = StreamServerOf<StreamKind::kBatchRun>;
using DebugStreamServer = StreamServerOf<StreamKind::kDebug>;

class Service {
 public:
  // The identity of the stream that created the entry; later streams do not change it.
  explicit Service(entity::MetaData meta) : meta_(std::move(meta)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const entity::MetaData& Meta() const { return meta_; }

  // Puts `stream` into the slot of kind K, replacing any stream there; returns the table of K.
  template <StreamKind K>
  PendingTableOf<K>& AddStreamServer(std::shared_ptr<StreamServerOf<K>> stream) {
    std::unique_lock lock(lock_);
    std::get<static_cast<size_t>(K)>(slots_).stream = std::move(stream);
    return std::get<static_cast<size_t>(K)>(slots_).table;
  }
  // The stream in the slot of kind K, or nullptr.
  template <StreamKind K>
  std::shared_ptr<StreamServerOf<K>> GetStreamServer() const {
    std::shared_lock lock(lock_);
    return std::get<static_cast<size_t>(K)>(slots_).stream;
  }
  // The pending table of kind K; it lives as long as the Service.
  template <StreamKind K>
  PendingTableOf<K>& GetRequest() {
    return std::get<static_cast<size_t>(K)>(slots_).table;
  }

  SchemaRequest& AddSchemaStreamServer(std::shared_ptr<SchemaStreamServer> s) {
    return AddStreamServer<StreamKind::kSchema>(std::move(s));
  }
  StartRequest& AddStartStreamServer(std::shared_ptr<StartStreamServer> s) {
    return AddStreamServer<StreamKind::kStart>(std::move(s));
  }
  RunRequest& AddRunStreamServer(std::shared_ptr<RunStreamServer> s) {
    return AddStreamServer<StreamKind::kRun>(std::move(s));
  }
  WriteTagRequest& AddWriteTagStreamServer(std::shared_ptr<WriteTagStreamServer> s) {
    return AddStreamServer<StreamKind::kWriteTag>(std::move(s));
  }
  BatchRunRequest& AddBatchRunStreamServer(std::shared_ptr<BatchRunStreamServer> s) {
    return AddStreamServer<StreamKind::kBatchRun>(std::move(s));
  }
  DebugRequest& AddDebugStreamServer(std::shared_ptr<DebugStreamServer> s) {
    return AddStreamServer<StreamKind::kDebug>(std::move(s));
  }

  std::shared_ptr<SchemaStreamServer> GetSchemaStreamServer() const {
    return GetStreamServer<StreamKind::kSchema>();
  }
  std::shared_ptr<StartStreamServer> GetStartStreamServer() const {
    return GetStreamServer<StreamKind::kStart>();
  }
  std::shared_ptr<RunStreamServer> GetRunStreamServer() const {
    return GetStreamServer<StreamKind::kRun>();
  }
  std::shared_ptr<WriteTagStreamServer> GetWriteTagStreamServer() const {
    return GetStreamServer<StreamKind::kWriteTag>();
  }
  std::shared_ptr<BatchRunStreamServer> GetBatchRunStreamServer() const {
    return GetStreamServer<StreamKind::kBatchRun>();
  }
  std::shared_ptr<DebugStreamServer> GetDebugStreamServer() const {
    return GetStreamServer<StreamKind::kDebug>();
  }

  // Ends every open stream of the service (StreamServer::End), outside the slots' lock: an
  // ending stream takes it to leave its slot.
  void EndStreams(const std::string& why) const {
    auto open = [&] {
      std::shared_lock lock(lock_);
      return std::apply([](const auto&... slot) { return std::tuple(slot.stream...); }, slots_);
    }();
    std::apply([&](const auto&... stream) { ((stream ? stream->End(why) : void()), ...); }, open);
  }

  SchemaRequest& GetSchemaRequest() { return GetRequest<StreamKind::kSchema>(); }
  StartRequest& GetStartRequest() { return GetRequest<StreamKind::kStart>(); }
  RunRequest& GetRunRequest() { return GetRequest<StreamKind::kRun>(); }
  WriteTagRequest& GetWriteTagRequest() { return GetRequest<StreamKind::kWriteTag>(); }
  BatchRunRequest& GetBatchRunRequest() { return GetRequest<StreamKind::kBatchRun>(); }
  DebugRequest& GetDebugRequest() { return GetRequest<StreamKind::kDebug>(); }

 private:
  template <StreamKind K>
  struct Slot {
    std::shared_ptr<StreamServerOf<K>> stream;    // guarded by lock_
    PendingTableOf<K> table{&LinkCountersOf(K)};  // has a lock of its own
  };

  const entity::MetaData meta_;
  // Guards the six stream slots (not the tables). Taken after the registry lock, never before.
  mutable std::shared_mutex lock_;
  std::tuple<Slot<StreamKind::kSchema>, Slot<StreamKind::kStart>, Slot<StreamKind::kRun>,
             Slot<StreamKind::kWriteTag>, Slot<StreamKind::kBatchRun>, Slot<StreamKind::kDebug>>
      slots_;
};

}  // namespace model
