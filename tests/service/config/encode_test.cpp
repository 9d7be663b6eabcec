// Writing records as JSON: field order, masking of secrets, raw sections.
#include <gtest/gtest.h>

#include "service/config/app.h"
#include "service/config/encode.h"

namespace config {
namespace {

// Fills one App with secrets and plain values, writes it with masking on and checks the order of
// the fields, the masked ones and the raw section. The same record is then written with masking
// off, which shows that the mask depends on the flag and leaves the record itself unchanged.
TEST(EncodeTest, FieldsInDeclarationOrderWithSecretsMasked) {
  App app;
  app.ServerName = "driver";
  app.Etcd.Password = "etcd-pw";
  app.Database.MySQL.Password = "mysql-pw";
  app.JWTAuth.SigningKey = "signing";
  app.API.SK = "sk";
  app.API.AK = "ak";
  app.Metrics.Token = "scrape-secret";
  app.Endpoints = {EndpointSection{{{"b", "2"}, {"a", "1"}}, "h"}};
  app.API.Services["core"].Metadata["zone"] = "z";
  // Holds secret names in other spellings, one of them a level down, and an empty password that
  // must stay empty.
  app.FileServer = Tree::parse(R"({"z": 1, "secretAccessKey": "s3", "nested": {"TOKEN": "t"},
                                   "Password": ""})");

  auto json = ToJSON(app, true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // The number of top-level fields of App; adding or removing one means changing this count and
  // perhaps the index below.
  ASSERT_EQ(keys.size(), 27u);
  EXPECT_EQ(keys.front(), "Version");
  EXPECT_EQ(keys[4], "Etcd");
  EXPECT_EQ(keys.back(), "Metrics");
  EXPECT_EQ(json["Metrics"]["Token"], "******");
  EXPECT_EQ(json["ServerName"], "driver");
  EXPECT_EQ(json["Etcd"]["Password"], "******");
  EXPECT_EQ(json["Database"]["MySQL"]["Password"], "******");
  EXPECT_EQ(json["Database"]["Postgres"]["Password"], "");  // nothing to hide
  EXPECT_EQ(json["JWTAuth"]["SigningKey"], "******");
  EXPECT_EQ(json["API"]["SK"], "******");
  EXPECT_EQ(json["API"]["AK"], "ak");
  EXPECT_EQ(json["API"]["Services"]["core"]["Metadata"]["zone"], "z");
  // Metadata was filled with "b" first, but the map sorts its keys. Comparing the dumped text also
  // fixes Metadata before Host.
  EXPECT_EQ(json["Endpoints"][0].dump(), R"({"Metadata":{"a":"1","b":"2"},"Host":"h"})");
  // Raw sections: keys sorted, secret names matched in any case.
  EXPECT_EQ(json["FileServer"].dump(),
            R"({"Password":"","nested":{"TOKEN":"******"},"secretAccessKey":"******","z":1})");

  auto clear = ToJSON(app, false);
  EXPECT_EQ(clear["JWTAuth"]["SigningKey"], "signing");
}

}  // namespace
}  // namespace config
