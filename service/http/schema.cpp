// JSON forms of the answer body types, fields in declaration order.
#include "service/http/schema.h"

namespace http {

// ordered_json keeps keys in insertion order, so the order of these pairs is the order in the
// written text.
void to_json(nlohmann::ordered_json& j, const ErrorItem& v) {
  j = {{"code", v.code}, {"message", v.message}, {"field", v.field}, {"detail", v.detail}};
}
// A missing key yields the default given here, but a key holding the wrong type, such as a null
// message, throws, as does a `j` that is not an object.
void from_json(const nlohmann::ordered_json& j, ErrorItem& v) {
  // The type of the default selects the type read; a plain 0 would read the code as int and could
  // narrow it.
  v.code = j.value("code", int64_t{0});
  v.message = j.value("message", "");
  v.field = j.value("field", "");
  v.detail = j.value("detail", "");
}

// The inner braces make a key/value pair and so an object; with one pair of braces this would be a
// two-element array.
void to_json(nlohmann::ordered_json& j, const StatusResult& v) { j = {{"status", v.status}}; }
void from_json(const nlohmann::ordered_json& j, StatusResult& v) {
  // An absent status becomes empty, replacing the member's initial kStatusOK, so `{}` does not
  // read back as "OK".
  v.status = j.value("status", "");
}

void to_json(nlohmann::ordered_json& j, const IDResult& v) { j = {{"id", v.id}}; }
void from_json(const nlohmann::ordered_json& j, IDResult& v) { v.id = j.value("id", ""); }

void to_json(nlohmann::ordered_json& j, const InsertedIDResult& v) {
  j = {{"InsertedID", v.InsertedID}};
}
void from_json(const nlohmann::ordered_json& j, InsertedIDResult& v) {
  // Keys match by exact case: {"insertedID":"x"} leaves this empty.
  v.InsertedID = j.value("InsertedID", "");
}

}  // namespace http
