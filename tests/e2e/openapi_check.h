// A checker of HTTP answers against the service's OpenAPI 3.0 document (docs/openapi.yaml): finds
// the operation of a request, the response declared for a status, and validates a JSON body
// against its schema. It knows the subset of schema keywords the document uses: type,
// properties, required, items, enum, nullable, $ref (to anything in the document),
// allOf / oneOf / anyOf, additionalProperties and min/maxProperties; format, description,
// example, readOnly and the like are ignored.
//
//   auto doc = openapi::Document::Load(testsupport::SourcePath("docs/openapi.yaml"));
//   auto route = doc->MatchRoute("GET", "/driver/event/abc");   // "/driver/event/{id}"
//   auto problems = doc->CheckResponse("GET", *route, 200, &body, headers);  // empty: agrees
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace openapi {

using Json = nlohmann::json;

namespace detail {
// The member `key` of `obj`, or an empty object; never a copy, so references into the document
// stay valid.
const Json& Member(const Json& obj, const char* key);
}  // namespace detail

class Document {
 public:
  // Reads a YAML (or JSON) document; the error names the file and yaml-cpp's message.
  static std::expected<Document, std::string> Load(const std::string& path);
  static std::expected<Document, std::string> Parse(const std::string& text);
  explicit Document(Json root) : root_(std::move(root)) {}

  // The document as JSON (YAML scalars typed: plain true/false, null, numbers; quoted ones text).
  const Json& root() const { return root_; }

  // The template under `paths` that `path` (no query) matches and that has an operation for
  // `method`; "{name}" matches one non-empty segment. Among several, the one with the most
  // literal segments wins.
  std::optional<std::string> MatchRoute(const std::string& method, const std::string& path) const;

  // Everything wrong with an answer of `method` on `route` with `status`: an operation or status
  // the document does not declare (ranges such as 4XX and `default` count), a body that is not
  // JSON or does not satisfy the JSON schema, a content type that is not declared, a required
  // header missing or not of its schema's type. `body` is null when the answer was not JSON;
  // header names in `headers` are lower case.
  std::vector<std::string> CheckResponse(const std::string& method, const std::string& route,
                                         long status, const Json* body,
                                         const std::map<std::string, std::string>& headers) const;

  // Everything by which `value` fails `schema`; each entry starts with the JSON path of the
  // offending value ("$.items[2].id: ...").
  std::vector<std::string> Validate(const Json& schema, const Json& value) const;

 private:
  // The target of a local reference ("#/components/schemas/X"), or nullptr.
  const Json* Resolve(const std::string& ref) const;
  // `node` itself, or what its $ref points to (followed repeatedly).
  const Json& Deref(const Json& node) const;
  void Check(const Json& schema, const Json& value, const std::string& where, int depth,
             std::vector<std::string>* out) const;
  void CheckObject(const Json& schema, const Json& value, const std::string& where, int depth,
                   std::vector<std::string>* out) const;
  void CheckComposition(const Json& schema, const Json& value, const std::string& where, int depth,
                        std::vector<std::string>* out) const;
  // The response object declared for `status`, or nullptr.
  const Json* ResponseFor(const Json& operation, long status) const;

  Json root_;
};

}  // namespace openapi
