// Direct access to the logger's output, for tools and tests that write log lines somewhere other
// than the configured outputs.
#pragma once

#include <memory>

#include <spdlog/sinks/sink.h>

namespace logger {

// Sends every following line to `sink`; each line arrives as one message without its line break,
// which the sink's formatter adds.
void SetOutputSink(std::shared_ptr<spdlog::sinks::sink> sink);

// Asks the current output to hand its lines to the system.
void Flush();

}  // namespace logger
