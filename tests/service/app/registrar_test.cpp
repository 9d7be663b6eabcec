// Unit tests of the registrar's pure parts: URLs, wildcard hosts, interface address choice, the
// ports of the main instance, extra instances and the record's JSON form.
#include <gtest/gtest.h>

#include "service/app/registrar.h"

namespace app {
namespace {

TEST(IsWildcardHost, EmptyAndUnspecifiedAddressesOnly) {
  for (const char* h : {"", "0.0.0.0", "::", "[::]"}) EXPECT_TRUE(IsWildcardHost(h)) << h;
  for (const char* h : {"127.0.0.1", "::1", "[::1]", "localhost", "10.0.0.1", "0.0.0.1"}) {
    EXPECT_FALSE(IsWildcardHost(h)) << h;
  }
}

// A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the port.
// A host that already has them is left as it is.
TEST(EndpointURL, BracketsHostsWithAColonOnce) {
  EXPECT_EQ(EndpointURL("http", "127.0.0.1", "8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(EndpointURL("grpc", "fd00::2", "9090"), "grpc://[fd00::2]:9090");
  EXPECT_EQ(EndpointURL("grpc", "[fd00::2]", "9090"), "grpc://[fd00::2]:9090");
  EXPECT_EQ(EndpointURL("http", "svc.example", "80"), "http://svc.example:80");
}

TEST(ParseURL, ReadsSchemeHostAndPort) {
  struct Case {
    const char* url;
    ParsedURL want;
  };
  // The scheme is lowercased, brackets and user information are dropped from the host, and path,
  // query and fragment are ignored. A missing port and a bare colon both read as an empty port,
  // and a URL without an authority part has no host, yet none of these is an error.
  for (const auto& c :
       {Case{"http://127.0.0.1:8080", {"http", "127.0.0.1", "8080"}},
        Case{"GRPC://[fd00::2]:9090/x?y#z", {"grpc", "fd00::2", "9090"}},
        Case{"https://user:pw@host.example", {"https", "host.example", ""}},
        Case{"http://host:", {"http", "host", ""}}, Case{"mailto:someone", {"mailto", "", ""}}}) {
    auto got = ParseURL(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().Text();
    EXPECT_EQ(got->scheme, c.want.scheme) << c.url;
    EXPECT_EQ(got->host, c.want.host) << c.url;
    EXPECT_EQ(got->port, c.want.port) << c.url;
  }
}

TEST(ParseURL, RejectsMalformedURLs) {
  struct Case {
    const char* url;
    const char* reason;
  };
  for (const auto& c : {Case{"http://h:abc", "invalid port \":abc\" after host"},
                        Case{"http://[::1:80", "missing ']' in host"},
                        Case{"http://[::1]x", "invalid port \"x\" after host"},
                        Case{"://h:1", "missing protocol scheme"},
                        Case{"127.0.0.1:8080", "first path segment in URL cannot contain colon"},
                        Case{"http://h h:1", "invalid character \" \" in host name"},
                        Case{"http://h:1\n", "invalid control character"}}) {
    auto got = ParseURL(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_NE(got.error().Text().find(c.reason), std::string::npos) << got.error().Text();
    EXPECT_TRUE(got.error().Text().starts_with("parse \"")) << got.error().Text();
  }
}

TEST(IsGlobalUnicast, ExcludesSpecialRanges) {
  for (const char* ip :
       {"192.0.2.2", "10.1.2.3", "8.8.8.8", "fd00::2", "2001:db8::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(IsGlobalUnicast(ip)) << ip;
  }
  for (const char* ip : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "224.0.0.1", "169.254.1.1",
                         "::", "::1", "fe80::1", "ff02::1", "::ffff:127.0.0.1", "not-an-ip"}) {
    EXPECT_FALSE(IsGlobalUnicast(ip)) << ip;
  }
}

TEST(PickAddress, PrefersIPv4OfActiveInterfaces) {
  std::vector<InterfaceAddress> addrs{{"127.0.0.1", true}, {"fe80::1", true},
                                      {"fd00::2", true},   {"10.9.9.9", false},
                                      {"192.0.2.2", true}, {"192.0.2.3", true}};
  EXPECT_EQ(PickAddress(addrs), std::optional<std::string>("192.0.2.2"));
  addrs.erase(addrs.begin() + 4, addrs.end());
  EXPECT_EQ(PickAddress(addrs), std::optional<std::string>("fd00::2"));
  EXPECT_EQ(PickAddress({{"127.0.0.1", true}, {"::1", true}, {"10.0.0.1", false}}), std::nullopt);
}

TEST(ListenURL, ReplacesOnlyWildcardHosts) {
  // The expected host depends on the machine running the test, so it is worked out with the same
  // two functions; a machine with no suitable address must get an error instead of a URL.
  auto picked = PickAddress(InterfaceAddresses());
  for (const char* host : {"", "0.0.0.0", "::", "[::]"}) {
    auto url = ListenURL("http", host, 8080);
    if (!picked) {
      EXPECT_FALSE(url) << "no global unicast address here, yet a URL came back";
      continue;
    }
    ASSERT_TRUE(url) << url.error().Text();
    EXPECT_EQ(*url, EndpointURL("http", *picked, "8080")) << host;
  }
  // An explicit host is kept even when it is loopback, which PickAddress would never choose.
  EXPECT_EQ(ListenURL("grpc", "127.0.0.1", 9090).value(), "grpc://127.0.0.1:9090");
  EXPECT_EQ(ListenURL("grpc", "::1", 9090).value(), "grpc://[::1]:9090");
}

TEST(FindPorts, TakesTheLastHttpAndGrpcPorts) {
  // Port 9090 replaces the earlier 1 for grpc, while https does not count as http, so 8443 is
  // ignored.
  auto ports =
      FindPorts({"https://a:8443", "grpc://a:1", "http://b:8080", "grpc://b:9090", "tcp://c:7"});
  ASSERT_TRUE(ports) << ports.error().Text();
  EXPECT_EQ(ports->http, "8080");
  EXPECT_EQ(ports->grpc, "9090");

  // Finding neither scheme is no failure: both ports come back empty.
  ports = FindPorts({"tcp://c:7"});
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->http, "");
  EXPECT_EQ(ports->grpc, "");

  // One unreadable address fails the whole call, even though a valid http port came before it.
  auto bad = FindPorts({"http://b:8080", "grpc://b:x"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("parse \"grpc://b:x\""), std::string::npos);
}

TEST(ExtraInstance, SamePortsOnTheEntryHostWithANewRandomId) {
  // The main instance has no endpoints here, since the ports are passed separately; its metadata
  // differs from the entry's to show which one is taken.
  ServiceInstance main{"main-id", "driver", "", {{"m", "1"}}, {}};
  config::EndpointSection entry{{{"zone", "a"}}, "fd00::9"};
  auto a = ExtraInstance(main, {"8080", "9090"}, entry);
  auto b = ExtraInstance(main, {"8080", "9090"}, entry);
  EXPECT_EQ(a.name, "driver");
  EXPECT_EQ(a.version, "");
  EXPECT_EQ(a.metadata, entry.Metadata);
  EXPECT_EQ(a.endpoints,
            (std::vector<std::string>{"http://[fd00::9]:8080", "grpc://[fd00::9]:9090"}));
  ASSERT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4') << "not a version-4 UUID: " << a.id;
  // Two calls with equal arguments must give different ids, or the second record would overwrite
  // the first under the same key.
  EXPECT_NE(a.id, b.id);

  // An empty port leaves out its URL, so the result of a FindPorts call that found only one scheme
  // can be passed on as it is.
  EXPECT_EQ(ExtraInstance(main, {"", "9090"}, entry).endpoints,
            (std::vector<std::string>{"grpc://[fd00::9]:9090"}));
  EXPECT_TRUE(ExtraInstance(main, {"", ""}, entry).endpoints.empty());
}

TEST(InstanceJSON, FieldOrderAndEscaping) {
  ServiceInstance inst{"id-1", "driver", "", {{"b", "<x&y>"}, {"a", "1"}}, {"http://h:1"}};
  EXPECT_EQ(
      InstanceJSON(inst),
      R"({"id":"id-1","name":"driver","version":"","metadata":{"a":"1","b":"\u003cx\u0026y\u003e"},"endpoints":["http://h:1"]})");
  // Empty metadata and endpoints are written as {} and [], not as null or left out.
  EXPECT_EQ(InstanceJSON(ServiceInstance{"i", "n", "", {}, {}}),
            R"({"id":"i","name":"n","version":"","metadata":{},"endpoints":[]})");
  auto back = ParseInstance(InstanceJSON(inst));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, inst);

  // Reading is more lenient than writing: null stands for an empty collection and the version may
  // be absent. A value of the wrong type, as in the last two checks, is still refused.
  auto nulls = ParseInstance(R"({"id":"i","name":"n","metadata":null,"endpoints":null})");
  ASSERT_TRUE(nulls) << nulls.error().Text();
  EXPECT_TRUE(nulls->metadata.empty());
  EXPECT_TRUE(nulls->endpoints.empty());
  EXPECT_FALSE(ParseInstance("[1]"));
  EXPECT_FALSE(ParseInstance(R"({"id":5})"));
}

// The namespace brings its own leading slash, and the key ends with the id, without a closing
// slash.
TEST(InstanceKey, NamespaceNameAndId) {
  EXPECT_EQ(InstanceKey(kRegistryNamespace, {"id-1", "driver", "", {}, {}}),
            "/microservices/driver/id-1");
}

}  // namespace
}  // namespace app
