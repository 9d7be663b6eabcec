// Device: the one Modbus TCP connection of the driver (libmodbus), shared by polling, commands
// and tag writes. Every operation runs under one lock, so requests never interleave on the wire;
// each is bounded by the response timeout. A connection error closes the connection; the next
// operation connects again, at once for commands (Urgency::kNow) and after the back-off delay
// for polling (Urgency::kPatient), so a dead device is not hammered while commands still find
// a device that came back. State changes are printed as one line each.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec.h"
#include "settings.h"

typedef struct _modbus modbus_t;

namespace modbusdrv {

class Device {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit Device(Log log);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Where to connect; a different endpoint closes the current connection.
  void Configure(const DeviceSettings& settings);

  enum class Urgency { kNow, kPatient };
  // The tag's value as the device holds it now.
  std::expected<nlohmann::json, std::string> Read(int unit, const TagMap& tag, Urgency urgency);
  // Writes `value` to the tag (FC5 for a coil, FC6 for one register, FC16 for two).
  std::expected<void, std::string> Write(int unit, const TagMap& tag, const nlohmann::json& value);

  bool Connected() const;
  std::string Endpoint() const;

 private:
  // Holding mu_: a connected context, or the reason there is none.
  std::expected<void, std::string> EnsureConnected(Urgency urgency);
  // Holding mu_: the error text of the failed libmodbus call that set errno to `err`; closes
  // the connection unless the device answered with a Modbus exception.
  std::string Failure(int err);
  void CloseLocked();
  std::string Where() const;  // holding mu_: "host:port"

  const Log log_;
  mutable std::mutex mu_;  // guards everything below; held for the whole of each exchange
  DeviceSettings settings_;
  bool configured_ = false;
  modbus_t* ctx_ = nullptr;  // non-null while connected
  Backoff backoff_{std::chrono::milliseconds(500), std::chrono::milliseconds(10000)};
  std::chrono::steady_clock::time_point next_attempt_{};
  std::string last_error_;
};

}  // namespace modbusdrv
