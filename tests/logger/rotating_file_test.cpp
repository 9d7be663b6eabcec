// The rotating file writer driven by a test clock: names, size and period rotation, the link and
// the deletion of old files.
#include "logger/rotating_file.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;
using ::testing::ElementsAre;

// A start instant: 2024-03-01 10:07:30 UTC.
const system_clock::time_point kStart =
    sys_days{std::chrono::year{2024} / 3 / 1} + 10h + 7min + 30s;

// Opens writers on a directory of its own and controls the two things file names depend on, the
// clock and the time zone. Open builds a writer, tests move now_ and log, and Files, LinkTarget
// and Content show the result on disk. The clock given to a writer reads now_ through this
// fixture, so a writer must not be used after the fixture is gone.
class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC0"); }
  // TZ belongs to the whole process, so a zone set by one test would otherwise shift the file
  // names in later ones.
  void TearDown() override { SetZone("UTC0"); }

  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

  // A writer on dir_/P with the test clock.
  std::shared_ptr<spdlog::logger> Open(logger::RotationOptions options) {
    // Path and clock are overwritten here, so callers pass just the rotation and deletion options.
    options.path = base_;
    // The lambda reads now_ at each call, so moving now_ also moves the time of a writer that is
    // already open.
    options.now = [this] { return now_; };
    auto sink = logger::RotatingFileSink::Create(std::move(options));
    EXPECT_TRUE(sink.has_value()) << sink.error().Text();
    if (!sink) return nullptr;
    sink_ = *sink;
    auto out = std::make_shared<spdlog::logger>("test", sink_);
    // With the bare message as pattern, a line's size is its text plus one byte for the line
    // break, which the size tests count on.
    out->set_pattern("%v");
    return out;
  }

  // Names of the writer's files in the directory, sorted, without the link.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (!e.is_symlink()) names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified. This is text order, so a name ending in .10 comes before one
    // ending in .8.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string LinkTarget() const { return fs::read_symlink(base_).string(); }
  std::string Content(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Touch(const std::string& name, system_clock::duration age) const {
    std::ofstream(dir_ + "/" + name) << "old\n";
    // The age counts back from the real clock, not from now_, so tests using it first set now_ to
    // the real time. The stream above is already closed, so no later write changes this timestamp.
    fs::last_write_time(dir_ + "/" + name,
                        std::chrono::file_clock::from_sys(system_clock::now() - age));
  }

  // dir_ must stay above base_, whose initializer uses it.
  std::string dir_ = testsupport::TempDir();
  std::string base_ = dir_ + "/P";
  system_clock::time_point now_ = kStart;
  std::shared_ptr<logger::RotatingFileSink> sink_;
};

TEST_F(RotatingFileTest, NamesCarryTheLocalStartOfThePeriod) {
  struct Case {
    const char* zone;
    std::chrono::minutes rotation;
    system_clock::time_point now;
    std::string file;
  };
  // kStart is 10:07:30 UTC. CST-8 is eight hours ahead of UTC, so the hour starts at 18:00, and
  // ten hours later it is 04:07:30 on 2 March, whose day began at local midnight. EST5 is five
  // hours behind: 05:07:30 falls in the half hour from 05:00.
  const Case cases[] = {
      {"UTC0", 5min, kStart, "P.202403011005"},           {"UTC0", 60min, kStart, "P.202403011000"},
      {"UTC0", 0min, kStart, "P.202403010000"},            // no period set: one day
      {"CST-8", 1440min, kStart + 10h, "P.202403020000"},  // local midnight, not UTC midnight
      {"CST-8", 60min, kStart, "P.202403011800"},         {"EST5", 30min, kStart, "P.202403010500"},
  };
  for (const auto& c : cases) {
    // The zone has to be set before Open, because the first file is named when the writer is
    // created.
    SetZone(c.zone);
    now_ = c.now;
    auto out = Open({.rotation_time = c.rotation, .rotation_count = 100});
    ASSERT_TRUE(out);
    // CurrentFile gives the full path, the link just the name. substr(2) cuts off "P." so that the
    // rest can follow base_.
    EXPECT_EQ(sink_->CurrentFile(), base_ + "." + c.file.substr(2)) << c.zone;
    EXPECT_EQ(LinkTarget(), c.file) << c.zone;
  }
}

TEST_F(RotatingFileTest, SizeRotationStartsNumberedFilesAndTheLinkFollows) {
  auto out = Open({.rotation_time = 60min, .rotation_size = 100, .rotation_count = 100});
  ASSERT_TRUE(out);
  const std::string line(39, 'a');  // 40 bytes with the line break
  for (int i = 0; i < 7; ++i) out->info(line);
  // Each file takes lines until it has reached 100 bytes: 3 lines (120 bytes) per file.
  EXPECT_THAT(Files(), ElementsAre("P.202403011000", "P.202403011000.1", "P.202403011000.2"));
  EXPECT_EQ(Content("P.202403011000"), line + "\n" + line + "\n" + line + "\n");
  EXPECT_EQ(Content("P.202403011000.2"), line + "\n");
  EXPECT_EQ(LinkTarget(), "P.202403011000.2");

  now_ += 1h;  // a new period starts again without a number
  out->info("next period");
  EXPECT_EQ(LinkTarget(), "P.202403011100");
  EXPECT_EQ(Content("P.202403011100"), "next period\n");
}

TEST_F(RotatingFileTest, PeriodRotationFollowsTheClock) {
  // Periods are aligned to the clock, not to the opening time: a writer opened at 10:07:30 is in
  // the period from 10:05 and leaves it at 10:10.
  auto out = Open({.rotation_time = 5min, .rotation_count = 100});
  ASSERT_TRUE(out);
  out->info("first");
  now_ += 2min;  // 10:09:30, same period
  out->info("second");
  now_ += 1min;  // 10:10:30
  out->info("third");
  now_ += 30min;  // 10:40:30: periods without lines leave no file
  out->info("fourth");
  EXPECT_THAT(Files(), ElementsAre("P.202403011005", "P.202403011010", "P.202403011040"));
  EXPECT_EQ(Content("P.202403011005"), "first\nsecond\n");
  EXPECT_EQ(Content("P.202403011010"), "third\n");
  EXPECT_EQ(LinkTarget(), "P.202403011040");
  EXPECT_EQ(Content("P"), "fourth\n");
}

TEST_F(RotatingFileTest, ReopeningAppendsAndSkipsFilledFiles) {
  {
    auto out = Open({.rotation_time = 60min, .rotation_size = 10, .rotation_count = 100});
    out->info("0123456789");  // fills the first file
  }
  // The block above dropped its logger, but sink_ holds that writer until Open has created this
  // one. The 11 bytes must therefore already be in the file for it to count as filled, with a
  // limit of 10.
  auto out = Open({.rotation_time = 60min, .rotation_size = 10, .rotation_count = 100});
  EXPECT_EQ(LinkTarget(), "P.202403011000.1");
  out->info("more");
  {
    // The .1 file holds "more" and its line break, 5 bytes and below the limit, so this writer
    // joins it instead of starting .2. Both writers are then open on the same file, and neither
    // may overwrite the other's line.
    auto again = Open({.rotation_time = 60min, .rotation_size = 10, .rotation_count = 100});
    again->info("appended");
  }
  EXPECT_EQ(Content("P.202403011000"), "0123456789\n");
  EXPECT_EQ(Content("P.202403011000.1"), "more\nappended\n");
}

TEST_F(RotatingFileTest, KeepsTheNewestFilesByCount) {
  auto out = Open({.rotation_time = 60min, .rotation_size = 1, .rotation_count = 3});
  ASSERT_TRUE(out);
  // Eleven files of one period: the numbering must be compared as numbers (10 after 9).
  for (int i = 0; i < 11; ++i) out->info("line {}", i);
  // Eleven lines give the unnumbered file and .1 to .10, of which three stay. There is no .11,
  // since a full file is left only when the next line arrives.
  EXPECT_THAT(Files(), ElementsAre("P.202403011000.10", "P.202403011000.8", "P.202403011000.9"));
  now_ += 1h;
  out->info("later");
  // The new period's file counts towards the three, so .8 goes. Although it has no number, it
  // ranks as newer than .10 because the period is compared first.
  EXPECT_THAT(Files(), ElementsAre("P.202403011000.10", "P.202403011000.9", "P.202403011100"));
}

TEST_F(RotatingFileTest, DeletesFilesOlderThanMaxAgeAndNothingElse) {
  now_ = system_clock::now();
  Touch("P.202001010000", 2h);
  Touch("P.202001010000.3", 2h);
  // The write time decides, not the date in the name: this one reads 2020 but is 30 minutes old
  // and stays under a limit of 60.
  Touch("P.202001010100", 30min);
  Touch("P.old", 2h);           // not one of the writer's names
  Touch("P.20200101000", 2h);   // eleven digits
  Touch("Q.202001010000", 2h);  // another base name
  // Old files are removed on opening already; no line is logged in this test.
  auto out = Open({.max_age = 60min, .rotation_time = 60min});
  ASSERT_TRUE(out);
  auto files = Files();
  EXPECT_THAT(files, ::testing::Contains("P.202001010100"));
  EXPECT_THAT(files, ::testing::Not(::testing::Contains("P.202001010000")));
  EXPECT_THAT(files, ::testing::Not(::testing::Contains("P.202001010000.3")));
  for (const char* kept : {"P.old", "P.20200101000", "Q.202001010000"}) {
    EXPECT_THAT(files, ::testing::Contains(kept));
  }
  EXPECT_EQ(files.size(), 5u);  // the four kept and the current file
}

TEST_F(RotatingFileTest, WithoutAgeOrCountFilesLastSevenDays) {
  now_ = system_clock::now();
  // Eight and six days lie on either side of the seven-day default, which applies when neither an
  // age nor a count is given.
  Touch("P.202001010000", 24h * 8);
  Touch("P.202001020000", 24h * 6);
  auto out = Open({.rotation_time = 60min});
  ASSERT_TRUE(out);
  auto files = Files();
  EXPECT_THAT(files, ::testing::Not(::testing::Contains("P.202001010000")));
  EXPECT_THAT(files, ::testing::Contains("P.202001020000"));
}

TEST_F(RotatingFileTest, CreationFailures) {
  fs::create_directories(dir_ + "/sub");
  std::ofstream(dir_ + "/regular") << "keep me\n";
  struct Case {
    logger::RotationOptions options;
    std::string error;  // start of the error text
  };
  const Case cases[] = {
      {{.path = base_, .max_age = 60min, .rotation_count = 5},
       "options MaxAge and RotationCount cannot be both set"},
      {{.path = dir_ + "/regular"}, "log file link " + dir_ + "/regular already exists"},
      {{.path = dir_ + "/sub"}, "log file link " + dir_ + "/sub already exists"},
      {{.path = dir_ + "/regular/x.log"}, "create log directory " + dir_ + "/regular"},
      {{.path = ""}, "log file path is empty"},
  };
  for (const auto& c : cases) {
    // Create is called directly because Open would replace the path under test and report the
    // expected failure as an error.
    auto sink = logger::RotatingFileSink::Create(c.options);
    ASSERT_FALSE(sink.has_value()) << c.options.path;
    // Only the start is compared, which leaves room for further detail after it.
    EXPECT_TRUE(sink.error().Text().starts_with(c.error)) << sink.error().Text();
  }
  // A regular file in the link's place is refused, not replaced, and keeps its content.
  EXPECT_EQ(Content("regular"), "keep me\n");
  EXPECT_FALSE(fs::exists(base_ + ".202403011000"));
}

}  // namespace
