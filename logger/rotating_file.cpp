// The rotating log file writer: period and size rotation, the link to the current file and the
// deletion of old files.
#include "logger/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <tuple>
#include <vector>

namespace logger {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::minutes kDefaultMaxAge{7 * 24 * 60};
constexpr std::chrono::minutes kDefaultRotationTime{24 * 60};
constexpr std::size_t kStampDigits = 12;  // YYYYMMDDhhmm

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One file of this writer found on disk.
struct LogFile {
  std::string stamp;
  long generation = 0;
  fs::path path;
  fs::file_time_type written;
};

// Parses "<base>.<stamp>" or "<base>.<stamp>.<generation>"; false for any other name.
bool ParseName(const std::string& name, const std::string& prefix, LogFile& file) {
  if (name.size() < prefix.size() + kStampDigits || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  std::string_view rest(name);
  rest.remove_prefix(prefix.size());
  std::string_view stamp = rest.substr(0, kStampDigits), tail = rest.substr(kStampDigits);
  if (!AllDigits(stamp)) return false;
  file.stamp = std::string(stamp);
  file.generation = 0;
  if (tail.empty()) return true;
  if (tail[0] != '.' || !AllDigits(tail.substr(1)) || tail.size() > 10) return false;
  file.generation = std::stol(std::string(tail.substr(1)));
  return true;
}

errors::Error SystemError(std::string_view what, const std::string& path, int err) {
  return errors::Error::Newf("{} {}: {}", what, path, std::strerror(err));
}

}  // namespace

errors::Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::Create(
    RotationOptions options) {
  if (options.max_age.count() > 0 && options.rotation_count > 0) {
    return errors::Fail(errors::Error::New("options MaxAge and RotationCount cannot be both set"));
  }
  if (options.max_age.count() == 0 && options.rotation_count == 0) options.max_age = kDefaultMaxAge;
  if (options.rotation_time.count() <= 0) options.rotation_time = kDefaultRotationTime;
  if (options.path.empty()) return errors::Fail(errors::Error::New("log file path is empty"));

  std::error_code ec;
  fs::path link(options.path);
  auto status = fs::symlink_status(link, ec);
  if (!ec && fs::exists(status) && !fs::is_symlink(status)) {
    return errors::Fail(errors::Error::Newf(
        "log file link {} already exists and is not a symbolic link", options.path));
  }
  if (link.has_parent_path()) {
    fs::create_directories(link.parent_path(), ec);
    if (ec) {
      return errors::Fail(errors::Error::Newf("create log directory {}: {}",
                                              link.parent_path().string(), ec.message()));
    }
  }

  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(std::move(options)));
  std::lock_guard lock(sink->mutex_);
  if (auto opened = sink->Switch(sink->PeriodOf(sink->Now()), 0); !opened) {
    return errors::Fail(opened.error());
  }
  return sink;
}

RotatingFileSink::RotatingFileSink(RotationOptions options) : options_(std::move(options)) {}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileSink::CurrentFile() {
  std::lock_guard lock(mutex_);
  return current_;
}

std::chrono::system_clock::time_point RotatingFileSink::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

std::int64_t RotatingFileSink::PeriodOf(std::chrono::system_clock::time_point time) const {
  std::int64_t secs = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  // Periods are aligned on local wall-clock time, so a one-day period starts at local midnight.
  std::int64_t wall = secs + local.tm_gmtoff;
  std::int64_t length = std::chrono::seconds(options_.rotation_time).count();
  std::int64_t into = wall % length;
  if (into < 0) into += length;
  return wall - into;
}

std::string RotatingFileSink::FileName(std::int64_t period, int generation) const {
  std::time_t t = static_cast<std::time_t>(period);
  std::tm wall{};
  gmtime_r(&t, &wall);  // `period` already is wall-clock time
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &wall);
  std::string name = options_.path + "." + stamp;
  if (generation > 0) name += "." + std::to_string(generation);
  return name;
}

errors::Status RotatingFileSink::Switch(std::int64_t period, int generation) {
  std::string name;
  int fd = -1;
  struct stat st {};
  for (;; ++generation) {
    name = FileName(period, generation);
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errors::Fail(SystemError("open log file", name, errno));
    if (::fstat(fd, &st) != 0) st.st_size = 0;
    // A file of this period already filled (before a restart, say) is left as it is.
    if (options_.rotation_size > 0 && st.st_size >= options_.rotation_size) {
      ::close(fd);
      continue;
    }
    break;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_ = name;
  period_ = period;
  generation_ = generation;
  size_ = st.st_size;
  auto linked = PointLink(name);
  DeleteOldFiles();
  return linked;
}

errors::Status RotatingFileSink::PointLink(const std::string& file) const {
  // The new link is made beside the old one and renamed over it, so the link never goes missing.
  // Its target is the bare file name: both live in the same directory.
  std::string temp = options_.path + ".link~";
  ::unlink(temp.c_str());
  std::string target = fs::path(file).filename().string();
  if (::symlink(target.c_str(), temp.c_str()) != 0) {
    return errors::Fail(SystemError("create log link", temp, errno));
  }
  if (::rename(temp.c_str(), options_.path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return errors::Fail(SystemError("create log link", options_.path, err));
  }
  return {};
}

void RotatingFileSink::DeleteOldFiles() {
  fs::path link(options_.path);
  fs::path dir = link.has_parent_path() ? link.parent_path() : fs::path(".");
  std::string prefix = link.filename().string() + ".";
  std::string current = fs::path(current_).filename().string();

  std::vector<LogFile> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    LogFile file;
    std::string name = it->path().filename().string();
    if (name == current || !ParseName(name, prefix, file)) continue;
    std::error_code stat_ec;
    if (!it->is_regular_file(stat_ec)) continue;
    file.written = it->last_write_time(stat_ec);
    if (stat_ec) continue;
    file.path = it->path();
    files.push_back(std::move(file));
  }

  auto remove = [](const LogFile& file) {
    std::error_code ignored;  // a file that cannot be removed is tried again next rotation
    fs::remove(file.path, ignored);
  };
  if (options_.max_age.count() > 0) {
    auto oldest = Now() - options_.max_age;
    for (const auto& file : files) {
      if (std::chrono::file_clock::to_sys(file.written) < oldest) remove(file);
    }
  }
  if (options_.rotation_count > 0) {
    // Newest first by period, then generation; the current file counts as one of those kept.
    std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
      return std::tie(a.stamp, a.generation) > std::tie(b.stamp, b.generation);
    });
    for (std::size_t i = options_.rotation_count - 1; i < files.size(); ++i) remove(files[i]);
  }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  std::int64_t period = PeriodOf(Now());
  // Failures to open a new file leave the current one in use; they are retried on later lines.
  if (fd_ < 0 || period != period_) {
    (void)Switch(period, 0);
  } else if (options_.rotation_size > 0 && size_ >= options_.rotation_size) {
    (void)Switch(period_, generation_ + 1);
  }
  if (fd_ >= 0) WriteAll(line.data(), line.size());
}

void RotatingFileSink::WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write failures are not reported to the callers
    data += n;
    size -= static_cast<std::size_t>(n);
    size_ += n;
  }
}

void RotatingFileSink::flush_() {
  // Lines are written straight to the file; flushing asks the system to put them on disk.
  if (fd_ >= 0) ::fsync(fd_);
}

}  // namespace logger
