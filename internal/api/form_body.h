// FormBody: a request body read into a record family's API form through http::ParseJSON.
//
// http::ParseJSON reads the body, writes the object back to JSON, escapes every single quote in
// that JSON and reads it once more. The platform's readers land the second read on the object the
// first read filled, so a value that the written-back JSON leaves out (an empty list, which an API
// form omits when writing) keeps what the first read bound. The forms here are read whole
// (FromJSON), so FormBody writes back the body as it was read: the second read then sees the same
// keys and values with quotes escaped, and the form ends as that overlay would leave it.
#pragma once

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace api {

template <typename Form>
struct FormBody {
  nlohmann::json raw;  // the body as read
  Form form;
};

// Fails (with the form's own error text) for a body that is not an object or null, or whose
// values are of the wrong kind.
template <typename Form>
void from_json(const nlohmann::json& j, FormBody<Form>& body) {
  auto form = Form::FromJSON(j);
  if (!form) throw std::invalid_argument(form.error().Text());
  body.raw = j;
  body.form = std::move(*form);
}

template <typename Form>
void to_json(nlohmann::json& j, const FormBody<Form>& body) {
  j = body.raw;
}

}  // namespace api
