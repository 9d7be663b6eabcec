// The OpenAPI answer checker: YAML to JSON, route matching and response look-up (the schema
// validator is openapi_schema.cpp).
#include "tests/e2e/openapi_check.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

namespace openapi {

namespace detail {
// Falls back to a shared empty object when `obj` is no object or lacks the key, so look-ups can be
// chained without checks. Otherwise the reference points into `obj` and lives no longer than it
// does.
const Json& Member(const Json& obj, const char* key) {
  static const Json kEmpty = Json::object();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  return it == obj.end() ? kEmpty : *it;
}
}  // namespace detail

using detail::Member;

namespace {

// The deepest schema nesting followed (a guard against reference cycles).
constexpr int kMaxRefDepth = 64;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Empty parts are dropped, so "/a//b/" and "a/b" both give "a", "b".
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// A plain (unquoted) YAML scalar typed as YAML 1.2's core schema types it; others are text.
Json Scalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (node.Tag() == "!") return text;  // quoted
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return nullptr;
  }
  char* end = nullptr;
  // An integer counts only if the parse used up the whole text: "12" does, while "1.5" stops at
  // the dot and goes on to strtod.
  long long i = std::strtoll(text.c_str(), &end, 10);
  if (end != nullptr && *end == '\0') return i;
  double d = std::strtod(text.c_str(), &end);
  // strtod also accepts words such as "nan" and "inf"; asking for a digit keeps those as text.
  if (end != nullptr && *end == '\0' && text.find_first_of("0123456789") != std::string::npos) {
    return d;
  }
  return text;
}

Json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      // Keys stay text whatever they look like, so a status key written as 200 or "200" is found
      // by the string look-up in ResponseFor.
      for (const auto& kv : node) out[kv.first.Scalar()] = ToJson(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& e : node) out.push_back(ToJson(e));
      return out;
    }
    case YAML::NodeType::Scalar:
      return Scalar(node);
    default:
      return nullptr;
  }
}

}  // namespace

std::expected<Document, std::string> Document::Parse(const std::string& text) {
  try {
    return Document(ToJson(YAML::Load(text)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("not a YAML document: ") + e.what());
  }
}

std::expected<Document, std::string> Document::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = Parse(text.str());
  if (!doc) return std::unexpected(path + ": " + doc.error());
  return doc;
}

// Finds the route template for a concrete path, query cut off. Of the templates with the same
// number of segments that declare the method, the one with most literal segments wins: for
// "/a/list", "/a/list" (2) beats "/a/{id}" (1).
std::optional<std::string> Document::MatchRoute(const std::string& method,
                                                const std::string& path) const {
  const Json& paths = Member(root_, "paths");
  std::vector<std::string> want = Segments(path.substr(0, path.find('?')));
  std::optional<std::string> best;
  // Starts below zero so that a template made of parameters alone, with 0 literals, can still be
  // chosen.
  int best_literals = -1;
  for (const auto& [route, item] : paths.items()) {
    if (!item.is_object() || !item.contains(Lower(method))) continue;
    std::vector<std::string> have = Segments(route);
    if (have.size() != want.size()) continue;
    int literals = 0;
    bool match = true;
    for (size_t i = 0; i < have.size() && match; ++i) {
      bool param = have[i].size() > 2 && have[i].front() == '{' && have[i].back() == '}';
      if (param) continue;
      match = have[i] == want[i];
      ++literals;
    }
    if (match && literals > best_literals) {
      best = route;
      best_literals = literals;
    }
  }
  return best;
}

const Json* Document::Resolve(const std::string& ref) const {
  if (ref.rfind("#/", 0) != 0) return nullptr;
  try {
    // Dropping the "#" leaves a JSON pointer. A malformed pointer or a missing target throws,
    // which becomes null here.
    const Json& target = root_.at(Json::json_pointer(ref.substr(1)));
    return &target;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Follows a chain of references. One that cannot be resolved is returned as it stands, still
// holding its "$ref", and a cycle ends after kMaxRefDepth hops.
const Json& Document::Deref(const Json& node) const {
  const Json* at = &node;
  for (int i = 0; i < kMaxRefDepth && at->is_object() && at->contains("$ref"); ++i) {
    const Json* next = Resolve(at->at("$ref").get<std::string>());
    if (next == nullptr) break;
    at = next;
  }
  return *at;
}

const Json* Document::ResponseFor(const Json& operation, long status) const {
  const Json& responses = Member(operation, "responses");
  std::string exact = std::to_string(status);
  std::string range = exact.substr(0, 1) + "XX";
  // The most specific declaration wins: for 404 the order is "404", "4XX", "default".
  for (const std::string& key : {exact, range, std::string("default")}) {
    if (responses.contains(key)) return &Deref(responses.at(key));
  }
  return nullptr;
}

// `route` is a template as MatchRoute returns it, and the keys of `headers` must be lower case. An
// empty result means no problem was found. Header problems are collected, while an undeclared
// route, status or content type ends the check, as nothing is left to compare with.
std::vector<std::string> Document::CheckResponse(
    const std::string& method, const std::string& route, long status, const Json* body,
    const std::map<std::string, std::string>& headers) const {
  std::vector<std::string> out;
  const Json& paths = Member(root_, "paths");
  if (!paths.contains(route) || !paths.at(route).contains(Lower(method))) {
    return {method + " " + route + " is not in the document"};
  }
  const Json* response = ResponseFor(paths.at(route).at(Lower(method)), status);
  if (response == nullptr) {
    return {method + " " + route + " declares no answer for status " + std::to_string(status)};
  }
  for (const auto& [name, decl] : Member(*response, "headers").items()) {
    const Json& header = Deref(decl);
    auto it = headers.find(Lower(name));
    if (it == headers.end()) {
      if (header.value("required", false)) out.push_back("header " + name + " is missing");
      continue;
    }
    std::string type = Deref(Member(header, "schema")).value("type", "");
    bool integral =
        !it->second.empty() && it->second.find_first_not_of("-0123456789") == std::string::npos;
    if (type == "integer" && !integral) {
      out.push_back("header " + name + ": '" + it->second + "' is not an integer");
    }
  }
  const Json& content = Member(*response, "content");
  // Without declared content the body is not looked at.
  if (content.empty()) return out;
  auto type = headers.find("content-type");
  // Parameters are cut off: "application/json; charset=utf-8" is looked up as "application/json".
  // A missing header gives an empty media type.
  std::string media =
      type == headers.end() ? "" : Lower(type->second.substr(0, type->second.find(';')));
  if (!content.contains(media)) {
    out.push_back("content type '" + media + "' is not declared for status " +
                  std::to_string(status));
    return out;
  }
  // Other media types are checked by name only.
  if (media != "application/json") return out;
  // A null `body` is how the caller says that the answer did not parse as JSON.
  if (body == nullptr) {
    out.push_back("the body is not JSON");
    return out;
  }
  const Json& schema = Member(content.at(media), "schema");
  auto problems = Validate(schema, *body);
  out.insert(out.end(), problems.begin(), problems.end());
  return out;
}

}  // namespace openapi
