// driver_grpc_calls_total{method,code}: finished gRPC calls of the service's own methods, unary
// (counted by the unary chain) and streaming (counted by the stream handlers), by full method
// name and status code name ("OK", "UNKNOWN", ...).
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

namespace grpcmw {

// `method` is one of the service's own method names, never a text from the client.
void CountCall(std::string_view method, grpc::StatusCode code);

// The canonical name of a status code; "UNKNOWN" for a value outside the enumeration.
const char* StatusCodeName(grpc::StatusCode code);

}  // namespace grpcmw
