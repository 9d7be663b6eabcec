// The OpenAPI document passes the linter (@redocly/cli, installed by scripts/install-deps.sh) with
// the repository's rules, and the linter with those rules does refuse a faulty document.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string Redocly() {
  const char* dir = std::getenv("REDOCLY_DIR");
  std::string base = dir && *dir ? dir : "/opt/driver-tools/redocly-cli-2.77.0";
  return base + "/node_modules/.bin/redocly";
}

struct Lint {
  std::optional<int> status;
  std::string output;
};

// Lints `document` with the repository's redocly.yaml.
Lint RunLint(const std::string& document) {
  testsupport::Process lint(
      Redocly(), {"lint", document, "--config", testsupport::SourcePath("redocly.yaml")},
      {{"REDOCLY_TELEMETRY", "off"}, {"REDOCLY_SUPPRESS_UPDATE_NOTICE", "true"}},
      testsupport::SourcePath(""));
  auto status = lint.Wait(180s);
  return {status, lint.Output()};
}

class OpenAPILintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(Redocly())) {
      FAIL() << Redocly() << " is missing: scripts/install-deps.sh installs the linter";
    }
  }
};

TEST_F(OpenAPILintTest, DocumentHasNoLintError) {
  auto lint = RunLint(testsupport::SourcePath("docs/openapi.yaml"));
  EXPECT_EQ(lint.status, std::optional<int>(0)) << lint.output;
}

// The rules are in force: a copy of the document with a `nullable` beside no `type`, and an
// operation that declares no 4xx answer, fails, naming both rules.
TEST_F(OpenAPILintTest, FaultyDocumentFails) {
  std::ifstream in(testsupport::SourcePath("docs/openapi.yaml"));
  std::stringstream text;
  text << in.rdbuf();
  std::string doc = text.str();
  const std::string kTable = "        table: {type: object, nullable: true, allOf:";
  ASSERT_NE(doc.find(kTable), std::string::npos);
  doc.replace(doc.find(kTable), kTable.size(), "        table: {nullable: true, allOf:");
  // The instruct-log Delete loses its 4xx answers.
  std::regex log_delete_4xx(
      "(operationId: instructLogDelete\\n      responses:\\n        '200': [^\\n]*\\n)"
      "(        '4[^\\n]*\\n(          [^\\n]*\\n)*)+");
  std::string faulty = std::regex_replace(doc, log_delete_4xx, "$1");
  ASSERT_NE(faulty, doc);
  std::string path = testsupport::TempDir() + "/openapi.yaml";
  std::ofstream(path) << faulty;

  auto lint = RunLint(path);
  EXPECT_NE(lint.status, std::optional<int>(0)) << lint.output;
  EXPECT_NE(lint.output.find("nullable-type-sibling"), std::string::npos) << lint.output;
  EXPECT_NE(lint.output.find("operation-4xx-response"), std::string::npos) << lint.output;
}

}  // namespace
}  // namespace e2e
