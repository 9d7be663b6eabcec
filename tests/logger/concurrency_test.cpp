// Many threads logging at once into a size-rotated file: every entry arrives whole, once.
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "logger/output.h"
#include "tests/support/test_env.h"

namespace {

// Every "thread T line N" entry of the log files in `dir`, failing on any line that is not a whole
// JSON entry or on an entry seen twice.
std::set<std::string> ReadMessages(const std::string& dir, int& files) {
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_symlink()) continue;
    ++files;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << entry.path() << ": " << line;
      if (parsed.is_discarded()) continue;
      std::string msg = parsed["msg"];
      if (msg.starts_with("toggle")) continue;
      EXPECT_TRUE(seen.insert(msg.substr(0, msg.rfind(' '))).second) << "twice: " << msg;
    }
  }
  return seen;
}

TEST(LoggerConcurrencyTest, EntriesFromManyThreadsArriveWholeAndOnce) {
  constexpr int kThreads = 8, kLines = 400;
  std::string dir = testsupport::TempDir();
  logger::Settings settings{.Level = 4,
                            .Format = "json",
                            .Output = "file",
                            .OutputFile = dir + "/driver.log",
                            .RotationTime = 60,
                            .RotationSize = 16 * 1024};
  auto cleanup = logger::NewLogger(settings);
  ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Text();

  std::atomic<bool> done{false};
  // Changes the level and the version while the others log; debug lines may or may not appear.
  std::thread changer([&] {
    for (int i = 0; !done.load(); ++i) {
      logger::SetLevel(i % 2 == 0 ? 5 : 4);
      logger::SetVersion("v" + std::to_string(i));
      logger::Debugf("toggle {}", i);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      auto ctx =
          logger::NewTraceIDContext(base::Context::Background(), "trace-" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) {
        std::string padding(static_cast<std::size_t>(i % 97), 'x');  // lines of varied length
        if (i % 2 == 0) {
          logger::Infof("thread {} line {} {}", t, i, padding);
        } else {
          logger::WithContext(ctx).Warnf("thread {} line {} {}", t, i, padding);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  changer.join();
  (*cleanup)();
  logger::SetOutputSink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger::SetLevel(4);
  logger::SetFormatter("text");
  logger::SetVersion("");

  int files = 0;
  std::set<std::string> seen = ReadMessages(dir, files);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_GT(files, 1);  // the size limit was crossed while the threads wrote
}

}  // namespace
