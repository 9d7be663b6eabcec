// The process figures follow what the process does: descriptors it opens, threads it starts,
// memory it touches; and the collector reports them under their names.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/metrics/process.h"
#include "service/metrics/registry.h"

namespace metrics {
namespace {

TEST(ProcessTest, OpenDescriptorsCountExactly) {
  auto before = ReadProcessFigures().open_fds;
  ASSERT_TRUE(before);
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(::open("/dev/null", O_RDONLY));
  // A descriptor that the reading itself may hold open is part of both readings and cancels out,
  // so the difference is exactly 3.
  EXPECT_EQ(*ReadProcessFigures().open_fds, *before + 3);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(*ReadProcessFigures().open_fds, *before);
}

TEST(ProcessTest, ThreadsCountExactly) {
  auto before = ReadProcessFigures().threads;
  ASSERT_TRUE(before);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::thread waiting([&] {
    std::unique_lock lock(mu);
    // The predicate covers a release that is set before this thread starts to wait; a bare wait
    // would miss that notification and hang the join.
    cv.wait(lock, [&] { return release; });
  });
  // No handshake is needed: once the std::thread constructor has returned, the thread exists,
  // whether or not it has reached the wait.
  EXPECT_EQ(*ReadProcessFigures().threads, *before + 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  waiting.join();
}

TEST(ProcessTest, ResidentMemoryGrowsWithTouchedPages) {
  auto before = ReadProcessFigures().resident_bytes;
  ASSERT_TRUE(before);
  constexpr size_t kBytes = size_t{64} << 20;
  std::vector<char> block(kBytes);
  // Writes to every page of the 64 MiB, since memory that is merely reserved need not be resident.
  std::memset(block.data(), 1, kBytes);
  auto after = ReadProcessFigures().resident_bytes;
  // Half the block, 32 MiB, leaves room for pages that the system takes back meanwhile.
  EXPECT_GE(*after - *before, kBytes / 2);
  EXPECT_LE(*after, *ReadProcessFigures().virtual_bytes);
  // Reads the block after the measurement, so the memory stays in use until then.
  EXPECT_EQ(block[kBytes - 1], 1);
}

TEST(ProcessTest, CollectorReportsEveryFigureAsAGauge) {
  Registry r;
  auto handle = r.AddCollector(CollectProcess);
  std::string text = r.Scrape();
  for (const char* name : {"process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_threads", "process_open_fds", "process_max_fds"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " gauge\n"), std::string::npos) << name;
    // The leading newline and trailing space match a sample line with exactly this name, not a
    // HELP or TYPE line.
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace metrics
