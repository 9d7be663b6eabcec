// The small body types of HTTP answers. Every field is written, also when empty.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace http {

// The error body of an error that names no field.
struct ErrorItem {
  int64_t code = 0;
  std::string message;
  std::string field;
  std::string detail;
};

// The answer of operations without a result: {"status":"OK"}.
using StatusText = std::string;
inline constexpr char kStatusOK[] = "OK";
struct StatusResult {
  StatusText status = kStatusOK;
};

// The answer of the install operation: {"id": ...}.
struct IDResult {
  std::string id;
};

// The answer of the create operations: {"InsertedID": ...}.
struct InsertedIDResult {
  std::string InsertedID;
};

void to_json(nlohmann::ordered_json& j, const ErrorItem& v);
void from_json(const nlohmann::ordered_json& j, ErrorItem& v);
void to_json(nlohmann::ordered_json& j, const StatusResult& v);
void from_json(const nlohmann::ordered_json& j, StatusResult& v);
void to_json(nlohmann::ordered_json& j, const IDResult& v);
void from_json(const nlohmann::ordered_json& j, IDResult& v);
void to_json(nlohmann::ordered_json& j, const InsertedIDResult& v);
void from_json(const nlohmann::ordered_json& j, InsertedIDResult& v);

}  // namespace http
