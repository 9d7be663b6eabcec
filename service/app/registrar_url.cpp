// Instance addresses: URL building and reading, wildcard hosts, interface addresses.
#include "service/app/registrar_url.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace app {
namespace {

// Builds and reads the URLs under which an instance is published. ListenURL replaces a wildcard
// host with the address PickAddress chooses from the list InterfaceAddresses gets from the system,
// and EndpointURL formats the result. ParseURL takes such a URL apart again, so that its port can
// be reused on another host. Nothing here keeps state between calls.
errors::Error ParseError(std::string_view url, std::string_view reason) {
  return errors::Error::Newf("parse \"{}\": {}", url, reason);
}

bool ValidScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Characters that may never appear in a host name (spaces, quotes, angle brackets, ...).
std::optional<char> BadHostChar(std::string_view host) {
  for (char c : host) {
    // strchr also finds the terminator, so a zero byte would count as bad; ParseURL has refused
    // control characters before it gets here.
    if (std::strchr(" \"<>\\^`{|}", c) != nullptr) return c;
  }
  return std::nullopt;
}

bool IsGlobalUnicast4(const std::array<uint8_t, 4>& b) {
  bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  bool loopback = b[0] == 127;
  // Multicast is a first byte of 224 to 239: 230 & 0xf0 is 224, which is 0xe0. Private ranges are
  // not excluded below, so an internal address can be published.
  bool multicast = (b[0] & 0xf0) == 0xe0;
  bool link_local = b[0] == 169 && b[1] == 254;
  return !unspecified && !broadcast && !loopback && !multicast && !link_local;
}

}  // namespace

std::string EndpointURL(std::string_view scheme, std::string_view host, std::string_view port) {
  bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (host.find(':') != std::string_view::npos && !bracketed) {
    return fmt::format("{}://[{}]:{}", scheme, host, port);
  }
  return fmt::format("{}://{}:{}", scheme, host, port);
}

errors::Result<ParsedURL> ParseURL(std::string_view url) {
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return errors::Fail(ParseError(url, "net/url: invalid control character in URL"));
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return errors::Fail(ParseError(url, "missing protocol scheme"));
  }
  ParsedURL out;
  std::string_view scheme = url.substr(0, colon);
  if (!ValidScheme(scheme)) {
    return errors::Fail(ParseError(url, "first path segment in URL cannot contain colon"));
  }
  for (char c : scheme)
    out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  // "localhost:80" also returns here, with the scheme "localhost" and neither host nor port.
  if (!rest.starts_with("//")) return out;  // opaque form ("mailto:x"): no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information. The last '@' counts, so an earlier one inside that part does not cut
  // it short.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_part;
  // Colons inside brackets belong to the address: "[::1]:8080" gives the host "::1", without
  // brackets, and the port part ":8080".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return errors::Fail(ParseError(url, "missing ']' in host"));
    host = authority.substr(1, close - 1);
    port_part = authority.substr(close + 1);
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port_part = authority.substr(c);
  }
  if (!port_part.empty()) {
    // The port part still has its colon, so stray text after a bracket, as in "[::1]80", is
    // refused. A lone ":" passes and leaves the port empty.
    bool digits = port_part[0] == ':' &&
                  std::all_of(port_part.begin() + 1, port_part.end(),
                              [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!digits) {
      return errors::Fail(
          ParseError(url, fmt::format("invalid port \"{}\" after host", port_part)));
    }
    out.port = std::string(port_part.substr(1));
  }
  if (auto bad = BadHostChar(host)) {
    return errors::Fail(
        ParseError(url, fmt::format("invalid character \"{}\" in host name", *bad)));
  }
  out.host = std::string(host);
  return out;
}

bool IsWildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

bool IsGlobalUnicast(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(ip);
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return IsGlobalUnicast4(v4);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), v6.begin())) {
    return IsGlobalUnicast4({v6[12], v6[13], v6[14], v6[15]});
  }
  bool unspecified = std::all_of(v6.begin(), v6.end(), [](uint8_t b) { return b == 0; });
  bool loopback =
      std::all_of(v6.begin(), v6.end() - 1, [](uint8_t b) { return b == 0; }) && v6[15] == 1;
  bool multicast = v6[0] == 0xff;
  // Covers fe80 to febf: 0xbf & 0xc0 is 0x80, while 0xc0 & 0xc0 is not.
  bool link_local = v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80;
  return !unspecified && !loopback && !multicast && !link_local;
}

std::optional<std::string> PickAddress(const std::vector<InterfaceAddress>& addresses) {
  std::optional<std::string> v6;
  for (const auto& a : addresses) {
    if (!a.up || !IsGlobalUnicast(a.ip)) continue;
    // The first usable IPv4 address wins at once, even after an IPv6 one; the first IPv6 address
    // is returned only when no IPv4 address qualifies.
    if (a.ip.find(':') == std::string::npos) return a.ip;
    if (!v6) v6 = a.ip;
  }
  return v6;
}

std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // A failed query gives an empty list, which ListenURL then reports as having no address to
  // publish.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (ifa->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    int family = ifa->ifa_addr->sa_family;
    const void* addr = nullptr;
    if (family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(family, addr, buf, sizeof buf) == nullptr) continue;
    out.push_back({buf, (ifa->ifa_flags & IFF_UP) != 0});
  }
  freeifaddrs(list);
  return out;
}

errors::Result<std::string> ListenURL(std::string_view scheme, std::string_view host, int port) {
  std::string published(host);
  // A wildcard can be listened on but not dialled by others. A specific host is published
  // unchanged, without the global unicast test.
  if (IsWildcardHost(host)) {
    auto picked = PickAddress(InterfaceAddresses());
    if (!picked) {
      return errors::Fail(errors::Error::Newf(
          "no global unicast address on an active network interface to publish for {}://{}:{}",
          scheme, host, port));
    }
    published = *picked;
  }
  return EndpointURL(scheme, published, std::to_string(port));
}

}  // namespace app
