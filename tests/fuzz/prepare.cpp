// The process state every check assumes.
#include <cstdlib>
#include <ctime>

#include "logger/logger.h"
#include "tests/fuzz/checks.h"

namespace fuzzing {

void PrepareProcess() {
  logger::SetLevel(0);  // refused inputs log errors; keep the runs quiet
  // Central European time as a POSIX rule, so that no zone database is needed: the last Sunday
  // of March skips 02:00-03:00, the last Sunday of October repeats 02:00-03:00.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
}

}  // namespace fuzzing
