// Parsing of answer behaviours and the answers they give.
#include "tools/driver-sim/behaviour.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/json.h"

namespace sim {
namespace {

// The payload as JSON when it parses within the nesting limit, else as a string (a payload
// nested deeper is never copied or printed as a value, which could exhaust the stack).
nlohmann::json PayloadJSON(const std::string& payload) {
  auto parsed = base::ParseJSON(payload);
  if (!parsed) return payload;
  // The move spares a copy of the whole parsed value.
  return std::move(*parsed);
}

nlohmann::json Success(nlohmann::json result) {
  return nlohmann::json{{"code", 200}, {"result", std::move(result)}};
}


}  // namespace

// The -1 indent keeps the text on one line, and non-ASCII characters are written unescaped. With
// the default error handler, a payload that is not valid UTF-8 would throw here instead of being
// answered.
std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Splits at the first colon only, so the argument may contain colons itself, as JSON and error
// texts often do. Without a colon the whole string is the name and the argument is empty.
std::expected<Behaviour, std::string> ParseAction(std::string_view action) {
  Behaviour b;
  auto colon = action.find(':');
  std::string_view name = action.substr(0, colon);
  std::string_view arg = colon == std::string_view::npos ? "" : action.substr(colon + 1);
  using A = Behaviour::Action;
  if (name == "echo") {
    b.action = A::kEcho;
  } else if (name == "request") {
    b.action = A::kRequest;
  } else if (name == "none") {
    b.action = A::kNone;
  } else if (name == "close") {
    b.action = A::kClose;
  } else if (name == "cancel") {
    b.action = A::kCancel;
  } else if (name == "raw") {
    b.action = A::kRaw;
    b.text = std::string(arg);
  } else if (name == "raw-file") {  // for answers too long for a command line
    b.action = A::kRaw;
    // Binary mode keeps the file's bytes, line endings included, exactly as they will be sent.
    std::ifstream in{std::string(arg), std::ios::binary};
    if (!in) return std::unexpected("raw-file:<path> cannot read \"" + std::string(arg) + "\"");
    std::ostringstream text;
    text << in.rdbuf();
    b.text = text.str();
  } else if (name == "result") {
    b.action = A::kResult;
    // Parsing with exceptions off yields a discarded value on bad input, which the next line turns
    // into an error message; a missing argument ends there too.
    b.value = nlohmann::json::parse(arg, nullptr, false);
    if (b.value.is_discarded()) return std::unexpected("result:<JSON> needs a JSON value");
  } else if (name == "error") {
    b.action = A::kError;
    auto sep = arg.find(':');
    std::string_view code = arg.substr(0, sep);
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), b.code);
    // The end check rejects trailing characters: "12x" parses as 12 but stops before the 'x'. For
    // "error:7:a:b" the code is 7 and the text "a:b"; "error:7" leaves the text empty.
    if (ec != std::errc() || end != code.data() + code.size() || code.empty()) {
      return std::unexpected("error:<code>:<text> needs an integer code");
    }
    if (sep != std::string_view::npos) b.text = std::string(arg.substr(sep + 1));
  } else {
    return std::unexpected("unknown action \"" + std::string(name) + "\"");
  }
  return b;
}

std::expected<FailFirst, std::string> ParseFailFirst(std::string_view value) {
  FailFirst out;
  auto colon = value.find(':');
  std::string_view count = value.substr(0, colon);
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), out.count);
  // A count of 0 is accepted, a negative one is not. The missing colon must be caught here,
  // because npos + 1 wraps to 0 and the count would be read again below as the error code.
  if (ec != std::errc() || end != count.data() + count.size() || count.empty() || out.count < 0 ||
      colon == std::string_view::npos) {
    return std::unexpected("<count>:<code>:<text> needs a count of requests and an error");
  }
  // Reuses the error action's parser: "3:14:busy" has count 3 and passes on "error:14:busy",
  // giving code 14 and text "busy".
  auto error = ParseAction("error:" + std::string(value.substr(colon + 1)));
  if (!error) return std::unexpected(error.error());
  out.answer = std::move(*error);
  return out;
}

nlohmann::json RequestJSON(const driverlink::Request& request) {
  return nlohmann::json{{"stream", driverlink::StreamName(request.stream)},
                        {"request", request.request},
                        {"tableId", request.table_id},
                        {"ids", request.ids},
                        {"serialNo", request.serial_no},
                        {"payload", PayloadJSON(request.payload)}};
}

// An empty string and nullopt differ: "raw:" gives an empty answer to send, while nullopt means
// there is nothing to send and the caller must look at the action to see whether to close or
// cancel. The delay is not applied here either.
std::optional<std::string> AnswerFor(const Behaviour& behaviour,
                                     const driverlink::Request& request) {
  using A = Behaviour::Action;
  switch (behaviour.action) {
    case A::kEcho:
      return Dump(Success(PayloadJSON(request.payload)));
    case A::kRequest:
      return Dump(Success(RequestJSON(request)));
    case A::kResult:
      return Dump(Success(behaviour.value));
    case A::kError:
      return Dump(nlohmann::json{{"code", behaviour.code}, {"error", behaviour.text}});
    case A::kRaw:
      return behaviour.text;
    case A::kNone:
    case A::kClose:
    case A::kCancel:
      break;
  }
  return std::nullopt;
}

}  // namespace sim
