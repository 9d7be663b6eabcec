// The Modbus TCP connection: connect with back-off, read and write one tag, error texts.
#include "device.h"

#include <modbus.h>

#include <fmt/format.h>
#include <cerrno>

namespace modbusdrv {
namespace {

// libmodbus numbers the exception codes a device can answer with just above MODBUS_ENOBASE,
// EMBXGTAR being the last; its own errors, such as a bad CRC, come after. An error in this range
// proves that the device answered and the connection works.
bool IsException(int err) { return err > MODBUS_ENOBASE && err <= EMBXGTAR; }

}  // namespace

// The callback is called with mu_ held, so it must not call back into this Device: the mutex is
// not recursive and the thread would block itself.
Device::Device(Log log) : log_(std::move(log)) {}

Device::~Device() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

void Device::Configure(const DeviceSettings& settings) {
  std::lock_guard lock(mu_);
  // The timeout counts as a move because it is set on the context when connecting, so a new one
  // needs a new connection. The first call counts too, whatever its settings.
  bool moved = !configured_ || settings.host != settings_.host || settings.port != settings_.port ||
               settings.timeout != settings_.timeout;
  // Logged before the settings are replaced, so that Where() still names the old endpoint.
  if (moved && ctx_) log_("device closing " + Where() + ": the configuration changed");
  settings_ = settings;
  configured_ = true;
  // Rebuilt even when the endpoint is unchanged, so new delays apply from the next failure. A wait
  // already running keeps its end time.
  backoff_ = Backoff(settings.backoff, settings.backoff_max);
  if (!moved) return;
  CloseLocked();
  // The clock's epoch lies in the past, so even a patient caller tries the new endpoint at once.
  next_attempt_ = {};
  last_error_.clear();
}

bool Device::Connected() const {
  std::lock_guard lock(mu_);
  // Tells the last known state: a peer that went away is noticed only when the next request fails.
  // The lock also makes this wait for an exchange in progress.
  return ctx_ != nullptr;
}

std::string Device::Endpoint() const {
  std::lock_guard lock(mu_);
  return Where();
}

std::string Device::Where() const { return fmt::format("{}:{}", settings_.host, settings_.port); }

void Device::CloseLocked() {
  // Makes repeated calls harmless, together with the reset to null below. Closing comes first
  // because modbus_free releases the context only, not its socket.
  if (!ctx_) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
}

std::expected<void, std::string> Device::EnsureConnected(Urgency urgency) {
  if (ctx_) return {};
  if (!configured_) return std::unexpected("no device configured: no start configuration yet");
  auto now = std::chrono::steady_clock::now();
  // While the back-off runs, polling gets the error of the last failed attempt without touching
  // the network. Urgency::kNow skips the wait, but if its attempt fails it also lengthens the
  // delay for polling.
  if (urgency == Urgency::kPatient && now < next_attempt_) return std::unexpected(last_error_);
  // Kept in a local variable until the connect succeeds, so that ctx_ is never set to an
  // unconnected context.
  modbus_t* ctx = modbus_new_tcp_pi(settings_.host.c_str(), std::to_string(settings_.port).c_str());
  if (ctx == nullptr) return std::unexpected("cannot create a Modbus context for " + Where());
  auto ms = settings_.timeout.count();
  // The library takes seconds and microseconds apart: 2500 ms becomes 2 s and 500000 µs.
  modbus_set_response_timeout(ctx, ms / 1000, (ms % 1000) * 1000);
  if (modbus_connect(ctx) == -1) {
    // Saved first, because freeing the context may change errno before the message is made.
    int err = errno;
    modbus_free(ctx);
    auto delay = backoff_.Failed();
    next_attempt_ = now + delay;
    last_error_ = fmt::format("cannot connect to {}: {}", Where(), modbus_strerror(err));
    log_(fmt::format("device {}; next attempt in {} ms", last_error_, delay.count()));
    return std::unexpected(last_error_);
  }
  ctx_ = ctx;
  backoff_.Reset();
  last_error_.clear();
  log_("device connected " + Where());
  return {};
}

std::string Device::Failure(int err) {
  // An exception concerns this one request, such as an address the device lacks, so the connection
  // stays open for the next.
  if (IsException(err)) return fmt::format("Modbus exception: {}", modbus_strerror(err));
  std::string text = fmt::format("connection to {} failed: {}", Where(), modbus_strerror(err));
  log_("device disconnected: " + text);
  CloseLocked();
  // A connection that was up is tried again at once; failed attempts then back off.
  next_attempt_ = {};
  last_error_ = text;
  return text;
}

std::expected<nlohmann::json, std::string> Device::Read(int unit, const TagMap& tag,
                                                        Urgency urgency) {
  std::lock_guard lock(mu_);
  if (auto up = EnsureConnected(urgency); !up) return std::unexpected(up.error());
  // Only sets the unit id for the next request and sends nothing, so a refused id is reported
  // without closing the connection.
  if (modbus_set_slave(ctx_, unit) == -1)
    return std::unexpected(fmt::format("bad unit id {}", unit));
  // Two registers are enough for the widest types, which have 32 bits.
  uint16_t words[2] = {0, 0};
  uint8_t bit = 0;
  int rc = -1;
  switch (tag.area) {
    case Area::kCoil:
      rc = modbus_read_bits(ctx_, tag.address, 1, &bit);
      break;
    case Area::kDiscrete:
      rc = modbus_read_input_bits(ctx_, tag.address, 1, &bit);
      break;
    case Area::kHolding:
      rc = modbus_read_registers(ctx_, tag.address, WordCount(tag.type), words);
      break;
    case Area::kInput:
      rc = modbus_read_input_registers(ctx_, tag.address, WordCount(tag.type), words);
      break;
  }
  // errno is read directly after the failed call, before anything else can overwrite it.
  if (rc == -1) return std::unexpected(Failure(errno));
  if (tag.type == ValueType::kBool) return nlohmann::json(bit != 0);
  return DecodeWords(tag, std::span<const uint16_t>(words, WordCount(tag.type)));
}

std::expected<void, std::string> Device::Write(int unit, const TagMap& tag,
                                               const nlohmann::json& value) {
  // This check and the encoding need no device state, so they run before the lock: a bad value is
  // refused without waiting for another exchange or opening a connection.
  if (!tag.writable) {
    return std::unexpected(fmt::format("tag \"{}\" is not writable", tag.id));
  }
  std::vector<uint16_t> words;
  bool bit = false;
  if (tag.type == ValueType::kBool) {
    auto b = EncodeBit(value);
    if (!b) return std::unexpected(b.error());
    bit = *b;
  } else {
    auto w = EncodeWords(tag, value);
    if (!w) return std::unexpected(w.error());
    words = std::move(*w);
  }
  std::lock_guard lock(mu_);
  // A write always tries to connect at once, even during the back-off that holds polling back.
  if (auto up = EnsureConnected(Urgency::kNow); !up) return std::unexpected(up.error());
  if (modbus_set_slave(ctx_, unit) == -1)
    return std::unexpected(fmt::format("bad unit id {}", unit));
  int rc = -1;
  if (tag.type == ValueType::kBool) {
    rc = modbus_write_bit(ctx_, tag.address, bit ? 1 : 0);
  } else if (words.size() == 1) {
    rc = modbus_write_register(ctx_, tag.address, words[0]);
  } else {
    rc = modbus_write_registers(ctx_, tag.address, static_cast<int>(words.size()), words.data());
  }
  if (rc == -1) return std::unexpected(Failure(errno));
  return {};
}

}  // namespace modbusdrv
