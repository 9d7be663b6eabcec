// The six kinds of driver stream and, for each, the message the service sends down it, the
// result the driver sends back, the name its log lines and metrics use and its gRPC method.
#pragma once

#include <cstddef>

#include "driver/driver.pb.h"

namespace model {

enum class StreamKind : size_t { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug };
inline constexpr size_t kStreamKinds = 6;
// The kinds' names (StreamTypes<K>::kName) by their enumeration value.
inline constexpr const char* kStreamKindNames[kStreamKinds] = {"schema",   "start",    "run",
                                                               "writeTag", "batchRun", "debug"};

template <StreamKind K>
struct StreamTypes;

template <>
struct StreamTypes<StreamKind::kSchema> {
  using Out = driver::SchemaRequest;
  using In = driver::SchemaResult;
  static constexpr const char* kName = "schema";
  static constexpr const char* kMethod = "/driver.DriverService/SchemaStream";
};
template <>
struct StreamTypes<StreamKind::kStart> {
  using Out = driver::StartRequest;
  using In = driver::StartResult;
  static constexpr const char* kName = "start";
  static constexpr const char* kMethod = "/driver.DriverService/StartStream";
};
template <>
struct StreamTypes<StreamKind::kRun> {
  using Out = driver::RunRequest;
  using In = driver::RunResult;
  static constexpr const char* kName = "run";
  static constexpr const char* kMethod = "/driver.DriverService/RunStream";
};
template <>
struct StreamTypes<StreamKind::kWriteTag> {
  using Out = driver::RunRequest;
  using In = driver::RunResult;
  static constexpr const char* kName = "writeTag";
  static constexpr const char* kMethod = "/driver.DriverService/WriteTagStream";
};
template <>
struct StreamTypes<StreamKind::kBatchRun> {
  using Out = driver::BatchRunRequest;
  using In = driver::BatchRunResult;
  static constexpr const char* kName = "batchRun";
  static constexpr const char* kMethod = "/driver.DriverService/BatchRunStream";
};
template <>
struct StreamTypes<StreamKind::kDebug> {
  using Out = driver::Debug;
  using In = driver::Debug;
  static constexpr const char* kName = "debug";
  static constexpr const char* kMethod = "/driver.DriverService/DebugStream";
};

// What the service sends on a stream of kind K, and what it receives.
template <StreamKind K>
using OutOf = typename StreamTypes<K>::Out;
template <StreamKind K>
using InOf = typename StreamTypes<K>::In;

}  // namespace model
