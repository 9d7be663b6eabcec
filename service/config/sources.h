// Configuration sources: documents in JSON, YAML or XML chosen by the extension of their name,
// files and directories of files, and the process environment. Each yields one settings tree.
//
// XML documents map onto the tree like this: the root element only wraps the settings (its name
// is ignored); an element with child elements is a map whose keys are the child element names;
// an element without child elements is a text (its character data, kept as written, empty for
// <Key/>); sibling elements repeating one name form a list in document order (a single element
// stays a single value, and decoding accepts a single value where a list is expected).
// Attributes, comments and processing instructions are not read.
//
// YAML scalars are kept as texts (quoted or not; decoding converts them to numbers and flags
// where the record asks for them), except the null forms ~, null and an empty value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "service/config/tree.h"

namespace config {

// The format a document name asks for: the text after the last dot of its last path segment,
// or nullopt when that segment has no dot.
std::optional<std::string> FormatOf(std::string_view name);

// Parses one document by the extension of `name` ("json", "yaml" or "xml"). A name without a dot
// yields an empty map; any other extension, a syntax error or a top level that is not a map
// fails.
errors::Result<Tree> ParseDocument(std::string_view name, std::string_view text);

// The file at `path`, or, when `path` is a directory, every file in it whose name does not begin
// with a dot, in name order, merged (later files win); sub-directories are skipped.
errors::Result<Tree> LoadFileSource(const std::string& path);

// Every variable of `envp` (the process environment when null) as a text under its name; a name
// containing dots sets the nested key (App.RunMode sets RunMode in App). Variables are applied
// in name order.
Tree LoadEnvironmentSource(char** envp = nullptr);

}  // namespace config
