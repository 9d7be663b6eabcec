// The Modbus driver's view of its start configuration: the group's connection settings and, for
// every record of every table it serves, the tags with their register mappings. Parsing is pure
// and reports the first problem found as a sentence naming the table, record and tag.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace modbusdrv {

enum class Area { kCoil, kDiscrete, kHolding, kInput };
enum class ValueType { kBool, kInt16, kUint16, kInt32, kUint32, kFloat32 };
enum class Order { kBig, kLittle };

// "coil", "discrete", "holding", "input".
const char* AreaName(Area area);

// Where one tag lives on the device and how its registers become a value.
struct TagMap {
  std::string id;
  Area area = Area::kHolding;
  int address = 0;  // protocol address, zero-based
  ValueType type = ValueType::kUint16;
  Order byte_order = Order::kBig;  // bytes inside each register
  Order word_order = Order::kBig;  // registers of a 32-bit value: kBig puts the high word first
  double scale = 1;                // value = raw * scale
  double deadband = 0;             // a polled change is reported when larger than this
  bool readable = true;
  bool writable = false;
};

// Registers (or bits) a tag occupies: 2 for 32-bit types, else 1.
int WordCount(ValueType type);

struct RecordPlan {
  std::string table;
  std::string id;
  int unit_id = 1;
  std::vector<TagMap> tags;
  const TagMap* Find(std::string_view tag_id) const;
};

struct DeviceSettings {
  std::string host;
  int port = 502;
  int unit_id = 1;
  std::chrono::milliseconds timeout{1000};
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds backoff{500};
  std::chrono::milliseconds backoff_max{10000};
  std::string event_id = "change";
};

struct Plan {
  std::string instance_id;
  DeviceSettings device;
  std::vector<RecordPlan> records;
  const RecordPlan* Find(std::string_view table, std::string_view record) const;
};

// One tag definition ({"id", "modbus": {...}}); errors name the tag.
std::expected<TagMap, std::string> ParseTag(const nlohmann::json& tag);

// The group's `device` object.
std::expected<DeviceSettings, std::string> ParseDeviceSettings(const nlohmann::json& device);

// The whole start document (JSON text).
std::expected<Plan, std::string> ParsePlan(std::string_view document);

}  // namespace modbusdrv
