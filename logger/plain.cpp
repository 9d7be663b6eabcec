/*
 * Builds the whole stamped line in memory, then passes it to stderr in one call.
 */
#include "logger/plain.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace logger {

void PrintPlain(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(text);
  // Text already ending in a line break gets no second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace logger
