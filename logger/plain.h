// The plain process log: one line on standard error with a date and time prefix, written
// without the leveled logger (for start-up failures before or outside it).
#pragma once

#include <string_view>

namespace logger {

// Writes "YYYY/MM/DD hh:mm:ss <text>\n" to standard error.
void PrintPlain(std::string_view text);

}  // namespace logger
