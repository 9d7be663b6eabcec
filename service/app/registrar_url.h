// Addresses of registered instances: building "scheme://host:port" URLs, reading them back, and
// finding the address to publish for a server that listens on every interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace app {

// "scheme://host:port"; a host that contains a colon is put in square brackets (once).
std::string EndpointURL(std::string_view scheme, std::string_view host, std::string_view port);

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without square brackets
  std::string port;    // empty when the URL names none
};
// Reads an absolute URL of the form scheme://[user@]host[:port][/path...]. A malformed URL fails
// with "parse \"<url>\": <reason>".
errors::Result<ParsedURL> ParseURL(std::string_view url);

// True for an empty host and the wildcard addresses "0.0.0.0", "::" and "[::]".
bool IsWildcardHost(std::string_view host);

// True for an IP address that is global unicast: not unspecified, loopback, multicast,
// link-local or the IPv4 broadcast address. Private ranges count as global unicast.
bool IsGlobalUnicast(std::string_view ip);

// One address of a network interface.
struct InterfaceAddress {
  std::string ip;  // textual IPv4 or IPv6 address, without brackets or zone
  bool up = false;
};
// The first global unicast IPv4 address of an active interface, else the first such IPv6
// address; nullopt when there is none.
std::optional<std::string> PickAddress(const std::vector<InterfaceAddress>& addresses);
// The machine's interface addresses, in the order the system lists them.
std::vector<InterfaceAddress> InterfaceAddresses();

// The URL under which a server listening on `host`:`port` is reached. An empty or wildcard host
// is replaced by PickAddress(InterfaceAddresses()); fails when the machine has no such address.
errors::Result<std::string> ListenURL(std::string_view scheme, std::string_view host, int port);

}  // namespace app
