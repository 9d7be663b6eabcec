// Properties of configuration decoding: a document that decodes into the service's settings is
// written back as JSON that decodes to the same settings, merging it into an empty store keeps it
// as it is, and masking secrets changes nothing but the texts under secret keys.
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "service/config/app_fields.h"
#include "service/config/decode.h"
#include "service/config/encode.h"
#include "service/config/sources.h"
#include "service/config/tree.h"
#include "tests/fuzz/checks.h"

namespace fuzzing {
namespace {

using config::Tree;

bool SecretKey(std::string_view key) {
  for (std::string_view name : {"Password", "SigningKey", "SK", "SecretAccessKey", "Token"}) {
    if (config::EqualFoldASCII(key, name)) return true;
  }
  return false;
}

// Walks both trees side by side (without recursion): they must be equal but for non-empty texts
// under a secret key, which the masked tree holds as the mask.
Finding CheckMasking(const Tree& plain, const Tree& masked) {
  std::vector<std::tuple<const Tree*, const Tree*, bool, std::string>> todo{
      {&plain, &masked, false, ""}};
  while (!todo.empty()) {
    auto [a, b, secret, path] = todo.back();
    todo.pop_back();
    if (a->type() != b->type()) return "masking changes the type at " + path;
    if (a->is_object()) {
      if (a->size() != b->size()) return "masking changes the keys at " + path;
      for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
        if (ia.key() != ib.key()) return "masking changes the keys at " + path;
        todo.emplace_back(&*ia, &*ib, SecretKey(ia.key()), path + "." + ia.key());
      }
    } else if (a->is_array()) {
      if (a->size() != b->size()) return "masking changes a list at " + path;
      for (size_t i = 0; i < a->size(); ++i) todo.emplace_back(&(*a)[i], &(*b)[i], secret, path);
    } else if (*a != *b) {
      const bool masked_text = secret && a->is_string() && !a->get<std::string>().empty() &&
                               b->get<std::string>() == config::kSecretMask;
      if (!masked_text) return "masking changes the value at " + path;
    }
  }
  return std::nullopt;
}

}  // namespace

Finding CheckConfigDocument(std::string_view input) {
  if (input.empty()) return std::nullopt;
  static constexpr std::array<const char*, 3> kNames = {"app.json", "app.yaml", "app.xml"};
  const char* name = kNames[static_cast<unsigned char>(input[0]) % kNames.size()];
  auto tree = config::ParseDocument(name, input.substr(1));
  if (!tree) return std::nullopt;
  if (!tree->is_object()) return std::string(name) + ": parsed a top level that is not a map";

  Tree merged = Tree::object();
  config::MergeTree(merged, *tree);
  if (merged != *tree) return std::string(name) + ": merging into an empty store changes it";

  config::DecodeEncodedValues(*tree);
  config::App app;
  if (!config::Decode(*tree, app)) return std::nullopt;
  const Tree written = config::ToJSON(app, false);
  config::App again;
  if (auto st = config::Decode(written, again); !st) {
    return std::string(name) + ": written settings do not decode: " + st.error().Text();
  }
  if (config::ToJSON(again, false) != written) {
    return std::string(name) + ": written settings decode to other settings: " +
           written.dump(-1, ' ', false, Tree::error_handler_t::replace);
  }
  return CheckMasking(written, config::ToJSON(app, true));
}

}  // namespace fuzzing
