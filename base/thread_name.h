// Names the calling thread, so that /driver/pprof/threads, top -H and gdb tell the roads apart.
#pragma once

#include <string_view>

namespace base {

// Sets the calling thread's name; Linux keeps the first 15 bytes.
void NameThisThread(std::string_view name);

}  // namespace base
