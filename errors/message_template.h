// Message templates of the message catalogue: texts with placeholders filled from an error's
// template data.
//
// Syntax (the field-access subset of Go templates that catalogue files use):
//   {{.Name}}      the value of key "Name" of the data object
//   {{.A.B}}       nested keys
//   {{.}}          the whole data value
// Blanks inside the braces are ignored; key names are letters, digits and "_". Strings are inserted
// as they are, numbers and booleans in their JSON form, objects and arrays as JSON text; a missing
// key or null inserts "<no value>". Any other action, or an unclosed "{{", is a parse error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace errors::i18n {

class MessageTemplate {
 public:
  static Result<MessageTemplate> Parse(std::string_view text);

  std::string Execute(const nlohmann::json& data) const;

 private:
  struct Piece {
    std::string literal;            // text copied as it is
    bool is_field = false;          // true: a placeholder, `path` names the value
    std::vector<std::string> path;  // empty for {{.}}
  };
  std::vector<Piece> pieces_;
};

}  // namespace errors::i18n
