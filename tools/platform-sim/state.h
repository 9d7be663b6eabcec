// The simulated platform's data and behaviour: tables (schemas and records), users, flows, system
// variables, operation logs and access keys, read from a JSON fixture and changed by the calls it
// serves (updates merge, log entries and flow runs are appended). Configured failures replace or
// delay the answer of matching calls.
//
// Fixture keys (all optional):
//   "accessKeys":  [{"ak","sk","type":"tenant"|"project","projectId","ttlSeconds":3600}]
//   "requireToken": true  -- other calls need an issued, unexpired token (or one of "staticTokens")
//   "staticTokens": ["..."]
//   "tables":      {"<table id>": {"schema": {...}, "records": [{"id": ..}, ..]}}
//   "users", "flows", "systemVariables": [{"id": ..}, ..]
//   "failures":    [{"method": "/core.TableSchemaService/Get", "id": "only this id",
//                    "status": false, "info": "..", "detail": "..",      -- a failed reply
//                    "result": "raw result text",                        -- an undecodable result
//                    "grpcCode": 14, "grpcMessage": "..",                -- a transport failure
//                    "delayMs": 500}]                                    -- a slow answer
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace platformsim {

using Json = nlohmann::json;

// What a call carried besides its request.
struct CallInfo {
  std::string method;  // full name, "/core.TableDataService/Get"
  std::string project;
  std::string authorization;
  Json request;  // the request message as JSON, JSON bytes fields decoded
};

// How a call is answered.
struct Outcome {
  int grpc_code = 0;  // non-zero: the call fails with this status
  std::string grpc_message;
  bool status = true;
  int32_t code = 200;
  std::string info;
  std::string detail;
  std::string result;  // JSON text
  int64_t count = 0;
  std::string job;  // flow runs
};

class State {
 public:
  explicit State(Json fixture) : data_(std::move(fixture)) {}

  // Replaces the data by a fixture read afresh (tables changed by hand in a trial); calls in
  // flight finish on the data they started with.
  void Replace(Json fixture) {
    std::lock_guard lock(mu_);
    data_ = std::move(fixture);
  }

  // Answers one call (waiting first when a failure entry asks for a delay).
  Outcome Handle(const CallInfo& call);

 private:
  Outcome Dispatch(const CallInfo& call);
  Outcome Token(const CallInfo& call, const std::string& type);
  bool Authorized(const std::string& token);
  Outcome Table(const CallInfo& call);
  Outcome Collection(const CallInfo& call, const char* name);

  std::mutex mu_;  // guards data_, counters_
  Json data_;
  Json tokens_ = Json::object();  // issued token -> expiresAt
  int64_t next_id_ = 0;
};

}  // namespace platformsim
