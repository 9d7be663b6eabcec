// How the simulated driver answers each kind of request: the action and an optional delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "driverlink/driver_client.h"

namespace sim {

struct Behaviour {
  enum class Action {
    kEcho,     // {"code":200,"result":<the payload as JSON; a string if not JSON or too deep>}
    kRequest,  // {"code":200,"result":<the whole request as an object>}
    kResult,   // {"code":200,"result":<value>}
    kError,    // {"code":<code>,"error":<text>}
    kRaw,      // the text as it stands, JSON or not (raw:<text>, or raw-file:<path>)
    kNone,     // never answer
    kClose,    // close the driver's sending side of the stream
    kCancel,   // abandon the stream
  };
  Action action = Action::kEcho;
  nlohmann::json value;  // kResult
  int64_t code = 0;      // kError
  std::string text;      // kError, kRaw
  std::chrono::milliseconds delay{0};
};

// "echo", "request", "result:<JSON>", "error:<code>:<text>", "raw:<text>", "raw-file:<path>",
// "none", "close", "cancel".
std::expected<Behaviour, std::string> ParseAction(std::string_view action);

// The first `count` requests of a stream are answered by `answer` (an error action) instead of
// the stream's own behaviour: a driver that fails a few times and then recovers.
struct FailFirst {
  int64_t count = 0;
  Behaviour answer;
};

// "<count>:<code>:<text>": the first <count> requests answer {"code":<code>,"error":<text>}.
std::expected<FailFirst, std::string> ParseFailFirst(std::string_view value);

// The answer document for `request`, or nullopt when the action sends none.
std::optional<std::string> AnswerFor(const Behaviour& behaviour,
                                     const driverlink::Request& request);

// The request as one JSON object (also what kRequest answers with).
// `value` as one line; texts that are not UTF-8 are written with replacement characters.
std::string Dump(const nlohmann::json& value);

nlohmann::json RequestJSON(const driverlink::Request& request);

}  // namespace sim
