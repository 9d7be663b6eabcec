// The simulator's record of calls: one JSON line per call received, appended to a file and
// flushed at once, so that tests can read what the platform was asked:
//   {"seq":1,"method":"/engine.EngineService/Run","project":"p1","authorization":"tok-..",
//    "request":{"projectId":"p1","config":"[..]","element":{..},"variables":{..}}}
// Bytes fields holding JSON appear as JSON values, other fields as their proto3 JSON values.
#pragma once

#include <fstream>
#include <mutex>
#include <string>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace platformsim {

// The message's fields as JSON (field names as declared).
nlohmann::json MessageJSON(const google::protobuf::Message& msg);

class Recorder {
 public:
  // An empty path records nothing.
  explicit Recorder(const std::string& path);
  void Record(nlohmann::json entry);

 private:
  std::mutex mu_;  // guards out_, seq_
  std::ofstream out_;
  int64_t seq_ = 0;
};

}  // namespace platformsim
