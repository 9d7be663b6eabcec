// DriverLink: the registry of connected driver services, their error lists, and the one call that
// sends a request on a driver stream and hands over the answer.
//
// Failures of calls to a service by id carry the codes 130010012 (not connected), 130010026
// (stream not open), 130010027 (send failed or the stream ended before answering), 130010028 (no
// answer in time), 130010029 (answer not decodable) and 130010030 (the driver's own error text).
// Schema requests fail with plain texts (only "not connected" has a code).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "internal/bll/await.h"
#include "internal/model/driver_error.h"
#include "internal/model/driver_service.h"
#include "internal/model/stream_kind.h"

namespace base {
class Deadlines;
class Executor;
}  // namespace base

namespace bll {

// Any connected service of a driver type in a project: where a schema request goes.
struct DriverOfProject {
  std::string project_id;
  std::string driver_id;
};

// Where a call of kind K goes: a service id, or a driver type for schema requests.
template <model::StreamKind K>
struct CallTarget {
  using type = std::string;
};
template <>
struct CallTarget<model::StreamKind::kSchema> {
  using type = DriverOfProject;
};
template <model::StreamKind K>
using TargetOf = typename CallTarget<K>::type;

// What a call of kind K hands over: the schema text (a JSON string in the answer), else the
// answer's `result`.
template <model::StreamKind K>
struct CallAnswer {
  using type = nlohmann::json;
};
template <>
struct CallAnswer<model::StreamKind::kSchema> {
  using type = std::string;
};
template <model::StreamKind K>
using AnswerOf = typename CallAnswer<K>::type;

// Where a call's `done` runs.
enum class Deliver {
  // On the command road: `done` may block and never runs on the calling thread.
  kCommandRoad,
  // On the thread that ended the wait (the stream reader, the deadline thread, a canceller, or
  // the caller's when nothing was sent): `done` must not block.
  kInline,
};

struct LinkSettings {
  // The bound of a wait whose context has no deadline.
  std::chrono::milliseconds AnswerWait{std::chrono::seconds(60)};
  // Bytes of requests that may wait to be written on one stream, and the largest request.
  int64_t StreamQueueBytes = 0;
  int64_t MaxMessageBytes = 0;
  // Driver services the registry holds at once.
  int64_t MaxServices = 0;
};

// The requests of each stream kind that carry more than an empty message.
driver::StartRequest StartMessage(std::string config);
driver::RunRequest RunMessage(const std::string& table_id, const std::string& id,
                              const std::string& serial_no, std::string command);
driver::BatchRunRequest BatchRunMessage(const std::string& table_id,
                                        const std::vector<std::string>& ids,
                                        const std::string& serial_no, std::string command);
driver::Debug DebugMessage(std::string data);

class DriverLink {
 public:
  // `waits` ends waits at their deadline; `command_road` runs the outcomes delivered there. Both
  // must outlive the link.
  DriverLink(LinkSettings settings, base::Deadlines& waits, base::Executor& command_road);
  DriverLink(const DriverLink&) = delete;
  DriverLink& operator=(const DriverLink&) = delete;

  const LinkSettings& Settings() const { return settings_; }
  // The registry of connected driver services.
  model::DriverService& Service() { return service_; }
  // Errors collected for each service until its next health check.
  model::DriverError& Error() { return error_; }

  // Sends `request` on the stream of kind K of the target service under a fresh request id and
  // hands the outcome to `done` once: when the answer arrives, the context ends (a context
  // without deadline is bounded by AnswerWait) or the stream ends. No thread waits meanwhile.
  template <model::StreamKind K>
  void Call(const base::Context& ctx, const TargetOf<K>& to, model::OutOf<K> request,
            Done<AnswerOf<K>> done, Deliver where = Deliver::kCommandRoad);

  // At shutdown: once no call is waiting for a driver, or at `until`, ends every driver stream
  // (the drivers see UNAVAILABLE), so that the server's shutdown does not wait for streams that
  // never end on their own. Blocks until then.
  void EndStreamsOnceIdle(std::chrono::steady_clock::time_point until);

  // The same, waiting for the outcome on the calling thread.
  template <model::StreamKind K>
  errors::Result<AnswerOf<K>> CallAndWait(const base::Context& ctx, const TargetOf<K>& to,
                                          model::OutOf<K> request) {
    return Await<AnswerOf<K>>([&](Done<AnswerOf<K>> done) {
      Call<K>(ctx, to, std::move(request), std::move(done), Deliver::kInline);
    });
  }

 private:
  // The context a wait uses: the caller's, bounded by AnswerWait when it has no deadline.
  base::Context Bounded(const base::Context& ctx) const;

  LinkSettings settings_;
  base::Deadlines& waits_;
  base::Executor& command_road_;
  model::DriverService service_;
  model::DriverError error_;
  // Calls sent and not yet ended; shared with their completions, which may outlive the link.
  std::shared_ptr<std::atomic<int64_t>> waiting_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace bll
