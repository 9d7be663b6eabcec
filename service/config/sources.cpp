// Parsing of JSON, YAML and XML documents into settings trees, and the file, directory and
// environment sources.
#include "service/config/sources.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <pugixml.hpp>

namespace config {
namespace {

namespace fs = std::filesystem;

// Turns JSON, YAML and XML text into settings trees and gathers them from files or the
// environment. LoadFileSource sends each file through LoadOneFile to ParseDocument, which picks a
// parser by extension and returns nothing but maps on success, so merging the files of a directory
// always joins map to map. Exceptions of the JSON and YAML libraries are caught in ParseJSON and
// ParseYAML and become error results, to which ParseDocument adds the document name.
// LoadEnvironmentSource parses no document: it builds its tree from dotted variable names with
// SetPath.
errors::Result<Tree> ParseJSON(std::string_view text) {
  try {
    return Tree::parse(text);
  } catch (const Tree::exception& e) {
    return errors::Fail(errors::Error::New(e.what()));
  }
}

bool IsYAMLNull(const YAML::Node& node) {
  if (node.IsNull()) return true;
  if (!node.IsScalar() || node.Tag() != "?") return false;  // quoted or tagged: a text
  const std::string& s = node.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

Tree FromYAML(const YAML::Node& node) {
  // A key written without a value arrives here as a null node and stays in the tree as a null
  // member.
  if (!node.IsDefined() || IsYAMLNull(node)) return nullptr;
  if (node.IsScalar()) return node.Scalar();
  if (node.IsSequence()) {
    Tree list = Tree::array();
    for (const auto& item : node) list.push_back(FromYAML(item));
    return list;
  }
  Tree map = Tree::object();
  for (const auto& item : node) {
    if (!item.first.IsScalar()) {
      // ParserException derives from YAML::Exception, so ParseYAML catches it, and the mark puts
      // the line and column of the key into the message.
      throw YAML::ParserException(item.first.Mark(), "a map key must be a scalar");
    }
    // A key met twice keeps its first position in the ordered map but takes the last value.
    map[item.first.Scalar()] = FromYAML(item.second);
  }
  return map;
}

errors::Result<Tree> ParseYAML(std::string_view text) {
  try {
    // Load reads the first document of a stream; documents after a further "---" are ignored.
    return FromYAML(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return errors::Fail(errors::Error::New(e.what()));
  }
}

Tree FromXMLElement(const pugi::xml_node& element) {
  bool hasChildElements = false;
  std::string text;
  Tree map = Tree::object();
  for (const auto& child : element.children()) {
    // Text and CDATA pieces are joined in order, so character data split by a comment, as in a<!--
    // x -->b, comes out as "ab".
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
      continue;
    }
    if (child.type() != pugi::node_element) continue;
    hasChildElements = true;
    Tree value = FromXMLElement(child);
    // With <Host>a</Host><Host>b</Host> the first pass stores "a"; the second finds it, wraps it
    // as ["a"] and appends to get ["a","b"]. A third would only append.
    auto it = map.find(child.name());
    if (it == map.end()) {
      map[child.name()] = std::move(value);
    } else {
      // Element values are never lists, so a list here was made by an earlier repetition.
      if (!it->is_array()) *it = Tree::array({std::move(*it)});
      it->push_back(std::move(value));
    }
  }
  // Character data standing beside child elements is dropped here, since a map has no place for
  // it.
  if (hasChildElements) return map;
  return text;
}

errors::Result<Tree> ParseXML(std::string_view text) {
  pugi::xml_document doc;
  pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size());
  if (!result) {
    return errors::Fail(
        errors::Error::Newf("XML error at offset {}: {}", result.offset, result.description()));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return errors::Fail(errors::Error::New("XML document has no root element"));
  Tree tree = FromXMLElement(root);
  // FromXMLElement returns a text for such a root, which ParseDocument would refuse as not being a
  // map.
  if (!tree.is_object()) return Tree::object();  // a root without child elements holds no keys
  return tree;
}

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail(errors::Error::Newf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  // An empty file inserts no characters, which marks only `text` as failed, and that is not
  // tested. The result is an empty string: as YAML it becomes an empty map, as JSON a syntax
  // error.
  text << in.rdbuf();
  if (in.bad()) return errors::Fail(errors::Error::Newf("read {}: {}", path, std::strerror(errno)));
  return text.str();
}

// The file is read before its extension is looked at, so an unreadable file fails even when its
// name has no dot.
errors::Result<Tree> LoadOneFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return errors::Fail(text.error());
  return ParseDocument(path, *text);
}

}  // namespace

// Cutting at the last slash first keeps a dot in a directory name from counting: "conf.d/app" has
// no format, "conf.d/app.yaml" gives "yaml". The text is returned as written, so "app.JSON" gives
// "JSON", which ParseDocument refuses, and "app." gives an empty format, refused as well.
std::optional<std::string> FormatOf(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(base.substr(dot + 1));
}

errors::Result<Tree> ParseDocument(std::string_view name, std::string_view text) {
  auto format = FormatOf(name);
  // In a directory, a file such as README therefore adds nothing, while notes.txt makes the whole
  // load fail.
  if (!format) return Tree::object();
  errors::Result<Tree> doc;
  if (*format == "json") {
    doc = ParseJSON(text);
  } else if (*format == "yaml") {
    doc = ParseYAML(text);
  } else if (*format == "xml") {
    doc = ParseXML(text);
  } else {
    return errors::Fail(
        errors::Error::Newf("{}: unsupported format \"{}\" (json, yaml or xml)", name, *format));
  }
  if (!doc) return errors::Fail(errors::Error::Newf("{}: {}", name, doc.error().Text()));
  // A JSON document that consists of null takes this path too.
  if (doc->is_null()) return Tree::object();  // an empty YAML document
  if (!doc->is_object()) {
    return errors::Fail(errors::Error::Newf("{}: the top level is not a map", name));
  }
  return doc;
}

errors::Result<Tree> LoadFileSource(const std::string& path) {
  std::error_code ec;
  // With `ec` a path that is missing or cannot be examined counts as no directory instead of
  // throwing; LoadOneFile then reports the open error.
  if (!fs::is_directory(path, ec)) return LoadOneFile(path);
  std::vector<std::string> names;
  try {
    for (const auto& entry : fs::directory_iterator(path)) {
      std::string name = entry.path().filename().string();
      std::error_code statusErr;  // an entry whose status cannot be read (a broken link) is no file
      // The status follows symbolic links, so a link to a regular file is loaded like the file
      // itself.
      if (name.starts_with('.') || !entry.is_regular_file(statusErr)) continue;
      names.push_back(std::move(name));
    }
  } catch (const fs::filesystem_error& e) {
    return errors::Fail(errors::Error::Newf("read directory {}: {}", path, e.code().message()));
  }
  // Directory iteration has no fixed order, and the merge depends on it. Names compare as bytes,
  // so "10-a.yaml" comes before "9-b.yaml" and the latter wins.
  std::sort(names.begin(), names.end());
  Tree merged = Tree::object();
  for (const auto& name : names) {
    auto doc = LoadOneFile((fs::path(path) / name).string());
    // One bad file fails the whole source; the part merged so far is discarded.
    if (!doc) return doc;
    MergeTree(merged, *doc);
  }
  return merged;
}

Tree LoadEnvironmentSource(char** envp) {
  if (envp == nullptr) envp = environ;
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = envp; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // Only the first '=' separates, so A=b=c gives the value "b=c".
    vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // A name sorts before its own extensions: with App=x and App.RunMode=prod, App is set first and
  // then replaced by a map holding RunMode. In the other order the text x would wipe out the map.
  std::sort(vars.begin(), vars.end());
  Tree tree = Tree::object();
  for (auto& [name, value] : vars) {
    std::vector<std::string> path;
    for (size_t start = 0;;) {
      size_t dot = name.find('.', start);
      // For "App.RunMode" the first pass takes 3 characters from 0; the second starts at 4, finds
      // no dot, and the huge count is cut at the end of the name. Two dots in a row give an empty
      // key between them.
      path.push_back(name.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    SetPath(tree, path, std::move(value));
  }
  return tree;
}

}  // namespace config
