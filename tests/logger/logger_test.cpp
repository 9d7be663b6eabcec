// The process-wide logger: levels, line forms, context fields and configuration by NewLogger.
#include "logger/logger.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <nlohmann/json.hpp>

#include "logger/output.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the process-wide logger through an in-memory sink: a test logs with the package-level
// functions or through a context entry, then reads the captured text back as lines or as JSON. The
// fixture sets sink, level, format and version before each test and puts plain values back
// afterwards, because that state is shared by the whole process. The NewLogger tests change the
// same state, in some cases replacing the sink with a file, and rely on the same restoring step.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Captures the logger's lines in memory and restores the start state afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetOutputSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    logger::SetLevel(4);
    logger::SetFormatter("text");
    logger::SetVersion("v4.0.4");
  }
  void TearDown() override {
    // ostream_sink_mt holds a reference to out_, a member of this fixture. The sink must be
    // replaced before the fixture is destroyed, or the next line logged would go to a dead stream.
    logger::SetOutputSink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger::SetLevel(4);
    logger::SetFormatter("text");
    logger::SetVersion("");
  }
  std::vector<std::string> Lines() const { return SplitLines(out_.str()); }
  json OnlyJSONLine() const {
    // EXPECT is used because ASSERT cannot return from a function with a result. The empty case
    // yields a null json, so back() is not called on an empty vector.
    auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u) << out_.str();
    return lines.empty() ? json() : json::parse(lines.back());
  }

  std::ostringstream out_;
};

TEST_F(LoggerTest, LevelDecidesWhichLinesAreWritten) {
  struct Case {
    int level;
    std::vector<std::string> written;
  };
  // A higher number lets more through: 2 leaves the errors, 4 adds info and warnings, 5 adds
  // debug, and 0 silences even errors. The words stand in the order of the calls below.
  const Case cases[] = {
      {4, {"info", "warn", "error", "warnln", "errorln"}},
      {5, {"debug", "info", "warn", "error", "debugln", "warnln", "errorln"}},
      {2, {"error", "errorln"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    // The buffer is compared as a whole, so what the previous level wrote has to go first.
    out_.str("");
    logger::SetLevel(c.level);
    logger::Debugf("{}", "debug");
    logger::Infof("{}", "info");
    logger::Warnf("{}", "warn");
    logger::Errorf("{}", "error");
    logger::Debugln("debugln");
    logger::Warnln("warnln");
    logger::Errorln("errorln");
    std::vector<std::string> seen;
    // Package-level lines carry no fields, so the message ends the line and the text after the
    // last blank is the logged word. With a field behind it, this would pick up something like
    // version=v4.0.4 instead.
    for (const auto& line : Lines()) seen.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(seen, c.written) << "level " << c.level;
  }
}

TEST_F(LoggerTest, EntriesThroughAContextFollowTheLevelToo) {
  auto ctx = logger::NewTraceIDContext(base::Context::Background(), "t-1");
  logger::WithContext(ctx).Debugf("收到服务 {} 健康检查心跳", "svc");
  // SetUp left the level at 4, so the debug entry must leave no trace, not even an empty line.
  EXPECT_EQ(out_.str(), "");
  logger::SetLevel(5);
  logger::WithContext(ctx).Debugf("收到服务 {} 健康检查心跳", "svc");
  EXPECT_THAT(out_.str(), HasSubstr("收到服务 svc 健康检查心跳"));
}

TEST_F(LoggerTest, JSONLinesCarryTimeLevelMessageAndFields) {
  logger::SetFormatter("json");
  auto err = errors::Error::WithStack(errors::Error::New("db down"));
  auto ctx = logger::NewTagContext(base::Context::Background(), "__main__");
  // Each call wraps the context it is given, so the last one carries the tag, the trace id and the
  // stack together.
  ctx = logger::NewStackContext(logger::NewTraceIDContext(ctx, "trace-id-1"), err);
  logger::WithContext(ctx).Errorf("保存项目[{}]、指令日志错误, {}", "p1", err.Text());

  json line = OnlyJSONLine();
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["msg"], "保存项目[p1]、指令日志错误, db down");
  // regex_match has to cover the whole value: milliseconds and a numeric offset such as +08:00 are
  // required, and a trailing Z would fail.
  EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << line["time"];
  EXPECT_EQ(line["version"], "v4.0.4");
  EXPECT_EQ(line["trace_id"], "trace-id-1");
  EXPECT_EQ(line["tag"], "__main__");
  EXPECT_EQ(line["stack"], err.Detailed());
  // Equality with Detailed() alone would also hold if both were just the message. The line break
  // after "db down" shows that more text follows it.
  EXPECT_THAT(line["stack"].get<std::string>(), HasSubstr("db down\n"));
  EXPECT_FALSE(line.contains("user_id"));
}

TEST_F(LoggerTest, JSONLinesStayOneValidObjectWhateverTheMessage) {
  logger::SetFormatter("json");
  // A trailing line break is dropped; inner breaks, quotes and broken UTF-8 are escaped.
  logger::Infof("批量执行日志数据: {}\n", "a\n\"b\"\xff");
  // Fields named like the entry's own keys must not replace them. They are written with a
  // "fields." prefix, so msg stays "real" and the caller's value appears as fields.msg.
  logger::Entry().WithField("msg", "shadow").WithField("time", "x").Infof("real");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u) << out_.str();
  // The parser throws on invalid UTF-8, so getting past this line already shows that the raw 0xff
  // byte was not copied into the output.
  json first = json::parse(lines[0]);
  EXPECT_THAT(first["msg"].get<std::string>(), HasSubstr("批量执行日志数据: a\n\"b\""));
  EXPECT_NE(first["msg"].get<std::string>().back(), '\n');
  json second = json::parse(lines[1]);
  EXPECT_EQ(second["msg"], "real");
  EXPECT_EQ(second["fields.msg"], "shadow");
  EXPECT_EQ(second["fields.time"], "x");
}

TEST_F(LoggerTest, TextLinesAreReadableAndOneLinePerEntry) {
  auto err = errors::Error::WithStack(errors::Error::New("boom"));
  auto ctx =
      logger::NewStackContext(logger::NewTraceIDContext(base::Context::Background(), "t-7"), err);
  // An empty field value given by the caller is still written, as empty="", unlike an empty trace
  // id in a context, which is left out.
  logger::WithContext(ctx).WithField("empty", "").Warnf("line one\nline two");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u) << out_.str();
  const std::string& line = lines[0];
  // The level is padded to five characters, hence two blanks after WARN and one after ERROR. The
  // pattern's \\n matches a backslash and an n, the visible form of the message's line break.
  EXPECT_TRUE(std::regex_search(
      line,
      std::regex(
          R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d WARN  line one\\nline two )")))
      << line;
  EXPECT_THAT(line, HasSubstr(" version=v4.0.4 trace_id=t-7 "));
  EXPECT_THAT(line, HasSubstr(" stack=\"boom\\n"));
  EXPECT_THAT(line, HasSubstr(" empty=\"\""));
}

TEST_F(LoggerTest, TextFieldsAreQuotedOnlyWhenNeeded) {
  // A blank, an equals sign, a quote, a backslash or a tab brings quotes; non-ASCII letters do
  // not. Inside quotes a tab becomes the two characters \t.
  const std::pair<std::string, std::string> cases[] = {
      {"plain-value_1.2", "k=plain-value_1.2"}, {"中文", "k=中文"},
      {"two words", "k=\"two words\""},         {"a=b", "k=\"a=b\""},
      {"say \"hi\"", "k=\"say \\\"hi\\\"\""},   {"back\\slash", "k=\"back\\\\slash\""},
      {"tab\there", "k=\"tab\\there\""},
  };
  for (const auto& [value, want] : cases) {
    out_.str("");
    logger::Entry().WithField("k", value).Infof("m");
    auto line = out_.str();
    // An entry made without a context gets no version, so k is the last thing on the line and
    // ends_with can pin its exact form.
    EXPECT_TRUE(line.ends_with(" m " + want + "\n")) << line;
  }
}

TEST_F(LoggerTest, ContextFieldsOnlyOnContextEntries) {
  logger::SetFormatter("json");
  auto ctx = logger::NewTraceIDContext(base::Context::Background(), "trace-id-9");
  ctx = logger::NewUserIDContext(ctx, "u1");
  ctx = ctx.WithValue("password", std::string("secret"));  // other values are never written
  logger::WithContext(ctx).Infof("with context");
  logger::Infof("package level");
  // A version stored in the context wins over the one set with SetVersion.
  logger::WithContext(logger::NewVersionContext(ctx, "v9")).Infof("own version");
  logger::WithContext(logger::NewTraceIDContext(base::Context::Background(), "")).Infof("empty");

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  json with = json::parse(lines[0]), plain = json::parse(lines[1]);
  json own = json::parse(lines[2]), empty = json::parse(lines[3]);
  EXPECT_EQ(with["version"], "v4.0.4");
  EXPECT_EQ(with["trace_id"], "trace-id-9");
  EXPECT_EQ(with["user_id"], "u1");
  EXPECT_EQ(with.size(), 6u) << with;  // time, level, msg, version, trace_id, user_id
  EXPECT_FALSE(plain.contains("version"));
  EXPECT_FALSE(plain.contains("trace_id"));
  EXPECT_EQ(plain.size(), 3u) << plain;
  EXPECT_EQ(own["version"], "v9");
  EXPECT_EQ(empty.size(), 4u) << empty;  // version only: an empty trace id adds nothing
  EXPECT_THAT(out_.str(), Not(HasSubstr("secret")));
}

TEST_F(LoggerTest, LineFormsJoinValuesWithBlanks) {
  logger::Warnln("value:", 42, 2.5, "end");
  // A context without values still brings the version. The char is written as the letter b, not as
  // its number.
  logger::WithContext(base::Context::Background()).Errorln("a", 'b');
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(" WARN  value: 42 2.5 end"));
  EXPECT_THAT(lines[1], HasSubstr(" ERROR a b version=v4.0.4"));
}

TEST_F(LoggerTest, FormatFailuresAreWrittenNotThrown) {
  // fmt::runtime turns off the compile-time check, which would reject two placeholders with one
  // argument. The failure then shows up while logging and must end as a line holding the raw
  // format string.
  logger::Errorf(fmt::runtime("{} and {}"), "only one");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" ERROR {} and {} (log format error: "));
}

TEST_F(LoggerTest, NewLoggerSetsLevelAndFormatAndKeepsOutputForOtherValues) {
  for (std::string output : {"", "kafka", "file"}) {  // "file" without OutputFile keeps it too
    out_.str("");
    logger::Settings settings;
    settings.Level = 5;
    settings.Format = "json";
    settings.Output = output;
    auto cleanup = NewLogger(settings);
    ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Text();
    logger::Debugf("after");
    (*cleanup)();
    EXPECT_EQ(OnlyJSONLine()["msg"], "after") << "output " << output;
    // Back to 4, so that the debug line of the next round appears only if NewLogger raises the
    // level again.
    logger::SetLevel(4);
  }
}

TEST_F(LoggerTest, NewLoggerWritesToARotatingFileBehindALink) {
  std::string base = testsupport::TempDir() + "/logs/driver.log";
  logger::Settings settings{
      .Level = 4, .Format = "json", .Output = "file", .OutputFile = base, .RotationTime = 60};
  auto cleanup = NewLogger(settings);
  ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Text();
  logger::Infof("into the file");
  (*cleanup)();
  // The clean-up does not detach the file: this entry is the second of the two lines expected
  // below.
  logger::Infof("still written after the clean-up");

  ASSERT_TRUE(std::filesystem::is_symlink(base));
  std::string target = std::filesystem::read_symlink(base).string();
  // The link stores a bare file name without a directory, the base name plus twelve digits of date
  // and time, for example driver.log.202403011000.
  EXPECT_TRUE(std::regex_match(target, std::regex(R"(driver\.log\.\d{12})"))) << target;
  std::ifstream in(base);
  std::stringstream content;
  content << in.rdbuf();
  auto lines = SplitLines(content.str());
  ASSERT_EQ(lines.size(), 2u) << content.str();
  EXPECT_EQ(json::parse(lines[0])["msg"], "into the file");
  // The file replaces the earlier sink instead of being added to it, so the memory buffer stays
  // empty.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(LoggerTest, NewLoggerFailsWithoutChangingAnything) {
  std::string dir = testsupport::TempDir();
  // The temporary stream closes at the end of the statement. The regular file then serves twice:
  // as a parent directory that cannot be one, and as a link name already taken.
  std::ofstream(dir + "/plain") << "not a directory";
  struct Case {
    logger::Settings settings;
    std::string error;  // exact text, or empty when only a failure is expected
  };
  // Each case asks for level 6 and JSON, so settings applied before the failure would show up in
  // the level and text checks after the loop.
  const Case cases[] = {
      {{.Level = 6,
        .Format = "json",
        .Output = "file",
        .OutputFile = dir + "/a.log",
        .MaxAge = 60,
        .RotationCount = 5},
       "options MaxAge and RotationCount cannot be both set"},
      {{.Level = 6, .Format = "json", .Output = "file", .OutputFile = dir + "/plain/a.log"}, ""},
      {{.Level = 6, .Format = "json", .Output = "file", .OutputFile = dir + "/plain"}, ""},
  };
  for (const auto& c : cases) {
    auto cleanup = logger::NewLogger(c.settings);
    ASSERT_FALSE(cleanup.has_value()) << c.settings.OutputFile;
    if (!c.error.empty()) {
      EXPECT_EQ(cleanup.error().Text(), c.error);
    }
    EXPECT_FALSE(cleanup.error().Text().empty());
  }
  // The conflicting options are refused before anything is created on disk.
  EXPECT_FALSE(std::filesystem::exists(dir + "/a.log"));
  EXPECT_EQ(logger::GetLevel(), 4);
  logger::Infof("still text");
  EXPECT_THAT(out_.str(), HasSubstr(" INFO  still text"));
}

}  // namespace
