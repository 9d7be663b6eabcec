// The layer map of the product folders, checked on every `#include "..."` line: a file may include
// from its own layer or from a lower one, never from a higher one or a sibling at the same height.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string folder;  // relative to the repository root
  int height;          // a file may include from lower heights only (or its own layer)
  bool whole_tree;     // false: only the files directly in the folder
};

// Lowest first. The service library is one layer: its modules may use each other.
const std::vector<Layer> kMap = {
    {"errors", 0, true},          {"base", 1, true},           {"logger", 2, true},
    {"service", 3, true},         {"apiclient", 4, true},      {"script", 4, true},
    {"internal/config", 5, true}, {"internal/model", 5, true}, {"internal/flow", 5, true},
    {"internal/bll", 6, true},    {"internal/grpc", 7, true},  {"internal/api", 7, true},
    {"internal/router", 8, true}, {"internal", 9, false},      {"cmd", 10, true},
};

// The layer of a file or included path, or nothing for a folder the map does not know.
std::optional<Layer> LayerOf(const std::string& path) {
  const std::string dir = fs::path(path).parent_path().generic_string();
  std::optional<Layer> best;
  for (const auto& layer : kMap) {
    const bool inside =
        dir == layer.folder || (layer.whole_tree && dir.starts_with(layer.folder + "/"));
    if (inside && (!best || layer.folder.size() > best->folder.size())) best = layer;
  }
  return best;
}

bool IsProductPath(const std::string& path) {
  const std::string top = path.substr(0, path.find('/'));
  return std::any_of(kMap.begin(), kMap.end(),
                     [&](const Layer& l) { return l.folder.substr(0, l.folder.find('/')) == top; });
}

// "" when `from` may include `to`, else why not.
std::string Violation(const std::string& from, const std::string& to) {
  const auto a = LayerOf(from);
  const auto b = LayerOf(to);
  if (!a) return "the folder of " + from + " is not on the layer map";
  if (!b) return "the folder of " + to + " is not on the layer map";
  if (a->folder == b->folder || b->height < a->height) return "";
  return a->folder + " may not include from " + b->folder;
}

std::vector<std::string> IncludesOf(const fs::path& file) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, kInclude)) out.push_back(m[1]);
  }
  return out;
}

TEST(IncludeMap, TheRuleRefusesUpwardAndSidewaysArrows) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"internal/bll/commands.cpp", "internal/model/driver_service.h", true},
      {"internal/model/entity/meta_data.h", "internal/model/driver_service.h", true},
      {"service/app/host.cpp", "service/http/server.h", true},
      {"internal/app.cpp", "internal/router/router.h", true},
      {"logger/logger.h", "service/util/ids.h", false},
      {"errors/error.h", "base/context.h", false},
      {"internal/model/service.h", "internal/grpc/metadata/metadata.h", false},
      {"service/app/registrar.h", "apiclient/conn.h", false},
      {"apiclient/conn.h", "script/runner.h", false},
      {"internal/api/driver.cpp", "internal/grpc/provider.h", false},
      {"base/context.h", "logger/logger.h", false},
      {"internal/newfolder/x.cpp", "errors/error.h", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Violation(c.from, c.to).empty(), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(IncludeMap, ProductFoldersIncludeOnlyDownwards) {
  const fs::path root = DRIVER_SOURCE_DIR;
  std::vector<std::string> found;
  size_t files = 0;
  for (const char* top :
       {"errors", "base", "logger", "service", "apiclient", "script", "internal", "cmd"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      ++files;
      const std::string rel = fs::relative(entry.path(), root).generic_string();
      for (const auto& inc : IncludesOf(entry.path())) {
        if (!IsProductPath(inc)) continue;  // generated protocol headers, the standard library
        if (auto why = Violation(rel, inc); !why.empty()) {
          found.push_back(rel + " includes " + inc + ": " + why);
        }
      }
    }
  }
  ASSERT_GT(files, 0u) << "no product files under " << root;
  std::string list;
  for (const auto& f : found) list += "\n  " + f;
  EXPECT_TRUE(found.empty()) << found.size() << " arrows against the layer map:" << list;
}

}  // namespace
