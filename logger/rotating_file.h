// RotatingFileSink: the log file writer for output "file". It writes to
//   <path>.<YYYYMMDDhhmm>      the local time at which the current rotation period began,
//   <path>.<YYYYMMDDhhmm>.<N>  N = 1, 2, ... for the further files of the same period that size
//                              rotation starts,
// keeps a symbolic link named exactly <path> pointing to the file being written, starts a new file
// when a period ends or the current file has reached the size limit, and deletes old files of this
// writer (by age or beyond a count). Only names of exactly these forms are ever deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "errors/error.h"

namespace logger {

struct RotationOptions {
  std::string path{};                     // the link; files are named after it
  std::chrono::minutes max_age{0};        // delete files last written longer ago
  std::chrono::minutes rotation_time{0};  // period length; <= 0 means one day
  std::int64_t rotation_size = 0;         // bytes; 0: no size limit
  unsigned rotation_count = 0;            // keep at most this many files (current included)
  std::function<std::chrono::system_clock::time_point()> now{};  // the clock; system clock if empty
};

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens the file of the current period and points the link at it. Fails when max_age and
  // rotation_count are both set, when the file or the link cannot be created, or when something
  // other than a symbolic link already stands at `path`. With neither max_age nor rotation_count,
  // files are deleted after 7 days.
  static errors::Result<std::shared_ptr<RotatingFileSink>> Create(RotationOptions options);
  ~RotatingFileSink() override;

  // The path of the file being written.
  std::string CurrentFile();

 protected:
  // base_sink's mutex_ guards every member below while a line is written or the file flushed.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  explicit RotatingFileSink(RotationOptions options);

  std::chrono::system_clock::time_point Now() const;
  // Start of the rotation period holding `time`, in seconds of local wall-clock time.
  std::int64_t PeriodOf(std::chrono::system_clock::time_point time) const;
  std::string FileName(std::int64_t period, int generation) const;
  // Switches to the first file of `period` from `generation` on that is below the size limit,
  // re-points the link and deletes old files. On failure the current file stays in use.
  errors::Status Switch(std::int64_t period, int generation);
  errors::Status PointLink(const std::string& file) const;
  void DeleteOldFiles();
  void WriteAll(const char* data, std::size_t size);

  const RotationOptions options_;
  int fd_ = -1;
  std::string current_;
  std::int64_t period_ = 0;
  int generation_ = 0;
  std::int64_t size_ = 0;
};

}  // namespace logger
