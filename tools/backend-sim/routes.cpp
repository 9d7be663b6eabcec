// Routes of the simulated operation backend.
#include "routes.h"

#include "base/json.h"
#include "service/util/rsa.h"

namespace backendsim {
namespace {

using Json = nlohmann::json;

// Turns one decoded request into a status and a JSON body. Handle checks the signature first, then
// the fixture's configured errors, and only then lets Route choose by method and path. The fixture
// document is shared state: an install adds an entry and a removal erases one, so later GET
// requests see the change. Handle holds the mutex across the error lookup and Route, which takes
// no lock itself.
Answer JSON(int status, const Json& body) { return {status, body.dump()}; }

Answer Error(int status, int code, const std::string& message) {
  return JSON(status, Json{{"error", {{"code", code}, {"message", message}}}});
}

// Gives -1 for anything but a hex digit, which lets Unescape tell a broken escape from a real one.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the character '/'. A '%' without two hex digits after it is
      // kept as it stands.
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its key or
      // value. A repeated key keeps its last value: "a=1&a=2" leaves "2".
      std::string key = Unescape(part.substr(0, eq));
      out[key] = eq == std::string::npos ? "" : Unescape(part.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

bool Backend::Verify(const Request& req) {
  auto plain = req.query.find("plainText");
  auto sig = req.query.find("signature");
  if (plain == req.query.end() || sig == req.query.end()) return false;
  if (!plain_text_.empty() && plain->second != plain_text_) return false;
  auto ok = util::VerifyRSA(plain->second, sig->second, public_key_);
  return ok && *ok;
}

Answer Backend::Handle(const Request& req, bool* verified) {
  *verified = Verify(req);
  if (!*verified) return Error(401, 401, "签名验证失败");
  // Verify reads only the request and constant members, so it can run before the lock is taken.
  std::lock_guard lock(mu_);
  // The first entry matching both method and path wins; its status defaults to 500.
  for (const auto& e : data_.value("errors", Json::array())) {
    if (e.value("method", "") != req.method || e.value("path", "") != req.path) continue;
    int status = e.value("status", 500);
    if (e.contains("body")) return {status, e["body"].get<std::string>()};
    return JSON(status, Json{{"error", e.value("error", Json::object())}});
  }
  return Route(req);
}

Answer Backend::Route(const Request& req) {
  const std::string& p = req.path;
  if (req.method == "GET" && p == "/api/backend/driver") {
    return JSON(200, data_.value("drivers", Json::array()));
  }
  if (req.method == "GET" && p == "/api/backend/service") {
    return JSON(200, data_.value("services", Json{{"runEnv", "docker"}, {"services", Json::array()}}));
  }
  constexpr std::string_view kInfo = "/api/backend/installInfo/";
  if (req.method == "GET" && p.starts_with(kInfo)) {
    std::string id = p.substr(kInfo.size());
    Json infos = data_.value("installInfo", Json::object());
    // Without this check, indexing an unknown id would insert null and answer 200.
    if (!infos.contains(id)) return Error(404, 404, "安装信息不存在");
    return JSON(200, infos[id]);
  }
  if (req.method == "POST" && p == "/api/backend/driver/install") {
    auto body = base::ParseJSON(req.body);
    if (!body || !body->is_object()) return Error(400, 400, "请求体不是JSON");
    std::string id = "install-" + std::to_string(++next_id_);
    data_["installInfo"][id] = Json{{"id", id}};
    return JSON(200, Json{{"id", id}});
  }
  constexpr std::string_view kDriver = "/api/backend/driver/";
  if (req.method == "DELETE" && p.starts_with(kDriver)) {
    std::string name = p.substr(kDriver.size());
    // A reference, not a copy, so that the erase below changes the stored fixture.
    Json& services = data_["services"]["services"];
    if (services.is_array()) {
      for (auto it = services.begin(); it != services.end(); ++it) {
        if (it->value("name", "") == name) {
          // Erasing invalidates the iterator, so the loop must stop here; only the first service
          // of that name goes.
          services.erase(it);
          break;
        }
      }
    }
    return JSON(200, Json{{"id", name}});
  }
  return Error(404, 404, "no route " + req.method + " " + p);
}

}  // namespace backendsim
