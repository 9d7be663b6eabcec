// Token signing and verification: the three HMAC methods, refused algorithms, signatures, claims
// and their times.
#include "service/auth/jwt/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/service/auth/token_util.h"

namespace auth::jwt {
namespace {

using authtest::Claims;
using authtest::Header;
using authtest::MakeToken;
using authtest::Now;
using nlohmann::json;

// Runs Sign and Verify against a second, hand-made path: MakeToken builds tokens with any header,
// digest and key, while Signature and ClaimsOf recompute or decode what Sign produced. A token
// that Sign makes must pass both paths, and a token that Verify must refuse is built or spliced by
// hand, since Sign would not produce it. Refusals are compared by their full text, so a reworded
// message fails here. The tests share this one key, and a row that needs a wrong key passes its
// own.
constexpr char kKey[] = "test-signing-key";

// Each setting goes the whole way round: name to method, method to alg text, signed token,
// verified claims. The name must match exactly, so "hs256" ends up as HS512 just as "RS256" does.
TEST(JwtTest, SignsAndVerifiesWithEachHmacMethod) {
  struct Case {
    const char* setting;
    Method method;
    const char* alg;
    const EVP_MD* digest;
  } cases[] = {
      {"HS256", Method::kHS256, "HS256", EVP_sha256()},
      {"HS384", Method::kHS384, "HS384", EVP_sha384()},
      {"HS512", Method::kHS512, "HS512", EVP_sha512()},
      // Anything else signs with HS512.
      {"", Method::kHS512, "HS512", EVP_sha512()},
      {"RS256", Method::kHS512, "HS512", EVP_sha512()},
      {"hs256", Method::kHS512, "HS512", EVP_sha512()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Method method = MethodFromName(c.setting);
    EXPECT_EQ(method, c.method);
    EXPECT_STREQ(MethodName(method), c.alg);
    json claims = Claims("project", "p1", "u1");
    auto token = Sign(claims, method, kKey);
    // ASSERT rather than EXPECT, because the token is dereferenced from here on.
    ASSERT_TRUE(token) << token.error().Text();
    // The header names the method and the signature is that method's HMAC of the token.
    std::string signing = token->substr(0, token->rfind('.'));
    // The part before the first dot is the header. It is compared as parsed JSON, so the order of
    // its keys does not matter.
    EXPECT_EQ(json::parse(authtest::Base64URLDecode(signing.substr(0, signing.find('.')))),
              Header(c.alg));
    // The +1 steps over the last dot: for "h.c.s", signing is "h.c" with size 3 and the signature
    // starts at 4.
    EXPECT_EQ(token->substr(signing.size() + 1), authtest::Signature(signing, c.digest, kKey));
    // The claims are checked first without Verify, so a failure further down points at Verify and
    // not at Sign.
    EXPECT_EQ(authtest::ClaimsOf(*token), claims);
    auto verified = Verify(*token, kKey, Now());
    ASSERT_TRUE(verified) << verified.error().Text();
    EXPECT_EQ(*verified, claims);
  }
}

// Each row is wrong in one way and must give the text for that fault. The rows also fix which
// fault is reported first: a broken header put in front of a signature made for another header
// gives the header's message, not "signature is invalid". The "alg none" and "no signature" tokens
// end in a dot, so they still have three segments and are not refused for their count.
TEST(JwtTest, RefusesOtherAlgorithmsAndBadSignatures) {
  const json claims = Claims("project", "p1", "u1");
  // A correctly signed token. The rows that cut, extend or splice it therefore fail for that
  // change alone.
  const std::string good = MakeToken(Header("HS256"), claims, EVP_sha256(), kKey);
  // The leading dot is kept, so putting any text in front gives a token of three segments again.
  const std::string payload = good.substr(good.find('.'));  // ".claims.signature"
  struct Case {
    const char* name;
    std::string token;
    std::string text;
  } cases[] = {
      {"alg none", MakeToken(Header("none"), claims, nullptr, kKey), kInvalidMethodText},
      // Signed with the key bytes as if they were an HMAC key: still refused by name.
      {"RS256", MakeToken(Header("RS256"), claims, EVP_sha256(), kKey), kInvalidMethodText},
      {"ES256", MakeToken(Header("ES256"), claims, EVP_sha256(), kKey), kInvalidMethodText},
      {"lower-case hs256", MakeToken(Header("hs256"), claims, EVP_sha256(), kKey),
       kInvalidMethodText},
      {"no alg", MakeToken(json{{"typ", "JWT"}}, claims, EVP_sha256(), kKey), kInvalidMethodText},
      {"other key", MakeToken(Header("HS256"), claims, EVP_sha256(), "another-key"),
       "signature is invalid"},
      // The header says HS512 but the signature is HS256: the header's method is checked.
      {"method mismatch", MakeToken(Header("HS512"), claims, EVP_sha256(), kKey),
       "signature is invalid"},
      {"no signature", MakeToken(Header("HS256"), claims, nullptr, kKey), "signature is invalid"},
      {"claims changed",
       good.substr(0, good.find('.') + 1) +
           authtest::Base64URL(Claims("project", "p1", "root").dump()) +
           good.substr(good.rfind('.')),
       "signature is invalid"},
      {"two segments", good.substr(0, good.rfind('.')),
       "token contains an invalid number of segments"},
      {"four segments", good + ".x", "token contains an invalid number of segments"},
      {"empty", "", "token contains an invalid number of segments"},
      {"header not base64", "!!" + payload, "token header is not valid base64url"},
      {"header not json", authtest::Base64URL("nope") + payload,
       "token header is not a JSON object"},
      {"claims not an object", MakeToken(Header("HS256"), json::array({1, 2}), EVP_sha256(), kKey),
       "token claims are not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = Verify(c.token, kKey, Now());
    // Stops this test at the first row that is accepted, because error() is read next and needs a
    // failed result.
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().Text(), c.text);
  }
}

TEST(JwtTest, ChecksExpiryIssueAndNotBeforeTimes) {
  // Read once and used both for the exp offsets and as Verify's clock. With a second reading, a
  // tick in between would turn "1m5s" into "1m6s".
  const int64_t now = Now();
  // Starts from claims valid for an hour and applies only the row's changes, then signs correctly,
  // so the outcome depends on the claims alone.
  auto token = [&](const json& changes) {
    json claims = Claims("project", "p1", "u1");
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      // Null in a row means "remove this claim". It is how the row without time claims is built,
      // and it means a row cannot put a null claim into the token.
      if (it->is_null()) {
        claims.erase(it.key());
      } else {
        claims[it.key()] = *it;
      }
    }
    return MakeToken(Header("HS512"), claims, EVP_sha512(), kKey);
  };
  // The expiry text is the time since exp: 7203 s is 2 * 3600 + 3, hence "2h0m3s". A token whose
  // exp equals now is still accepted, so expiry begins one second later. Time claims may be
  // absent, but one that is present must be an integer.
  struct Case {
    const char* name;
    json changes;
    std::string text;  // empty: valid
  } cases[] = {
      {"expired 65 s ago", {{"exp", now - 65}}, "token is expired by 1m5s"},
      {"expired 2 h ago", {{"exp", now - 7203}}, "token is expired by 2h0m3s"},
      {"expires this second", {{"exp", now}}, ""},
      {"issued in the future", {{"iat", now + 60}}, "Token used before issued"},
      {"not valid yet", {{"nbf", now + 60}}, "token is not valid yet"},
      {"no time claims", {{"exp", nullptr}, {"iat", nullptr}, {"nbf", nullptr}}, ""},
      {"exp as text", {{"exp", "tomorrow"}}, "token claim exp is not an integer"},
      {"exp as fraction", {{"exp", 1.5}}, "token claim exp is not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = Verify(token(c.changes), kKey, now);
    if (c.text.empty()) {
      EXPECT_TRUE(verified) << verified.error().Text();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().Text(), c.text);
    }
  }
}

// Both directions return the same error text. The hand-made token is signed with the very key
// given to Verify, so a plain signature comparison would accept it; the refusal has to come from a
// check of the key itself.
TEST(JwtTest, AnEmptyKeyNeitherSignsNorVerifies) {
  auto signed_token = Sign(Claims("project", "p", "u"), Method::kHS256, "");
  ASSERT_FALSE(signed_token);
  EXPECT_EQ(signed_token.error().Text(), "key is invalid");
  // A token made with the empty key is refused as well: there is no key to check it against.
  auto verified =
      Verify(MakeToken(Header("HS256"), Claims("project", "p", "u"), EVP_sha256(), ""), "", Now());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().Text(), "key is invalid");
}

// Once a larger unit appears, the smaller ones follow even when they are zero, as in "1h0m0s".
// Hours are not rolled into days: 90061 is 25 * 3600 + 60 + 1, so "25h1m1s".
TEST(JwtTest, FormatsDurationsAsWholeSeconds) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "0s"},        {5, "5s"},        {59, "59s"},       {60, "1m0s"},
               {3599, "59m59s"}, {3600, "1h0m0s"}, {90061, "25h1m1s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatSeconds(c.seconds), c.text);
}

}  // namespace
}  // namespace auth::jwt
