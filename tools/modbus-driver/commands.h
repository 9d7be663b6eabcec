// What a command or a tag write asks of one record, checked against the record's tags before
// anything is sent to the device. Pure functions.
//
// A command is its definition as the service sends it; its `params` object names the tag writes,
// {"<tag id>": <value>, ...}, done in the order of the tag list. Every tag must exist, be
// writable and hold its value, or nothing is written. A command without params (null
// or {}) writes nothing and answers the record's readable tags. A tag write is the tag's
// definition with `params` holding the value to write.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings.h"

namespace modbusdrv {

struct TagWrite {
  const TagMap* tag = nullptr;  // points into the record
  nlohmann::json value;
};

// The writes of a command document (JSON text); an empty list for a read-only command.
std::expected<std::vector<TagWrite>, std::string> CommandWrites(const RecordPlan& record,
                                                                const std::string& command);

// The one write of a tag-write document (JSON text).
std::expected<TagWrite, std::string> TagWriteOf(const RecordPlan& record,
                                                const std::string& document);

}  // namespace modbusdrv
