// Signing of backend requests: RSASSA-PKCS1-v1_5 over SHA-512 with a PKCS#1 PEM key.
#include "service/util/rsa.h"

#include <gtest/gtest.h>

#include "tests/apiclient/keys.h"

namespace util {
namespace {

TEST(RsaTest, SignatureVerifiesWithTheMatchingPublicKey) {
  auto kp = keytest::NewKeyPair();
  ASSERT_TRUE(kp.pkcs1.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  auto sig = SignatureRSA("driver001", kp.pkcs1);
  ASSERT_TRUE(sig.has_value()) << sig.error().Text();
  EXPECT_EQ(sig->size(), 128u);
  EXPECT_EQ(*SignatureRSA("driver001", kp.pkcs1), *sig);  // deterministic

  EXPECT_TRUE(*VerifyRSA("driver001", *sig, kp.public_));
  EXPECT_FALSE(*VerifyRSA("driver002", *sig, kp.public_));
  auto other = keytest::NewKeyPair();
  EXPECT_FALSE(*VerifyRSA("driver001", *sig, other.public_));
  std::string flipped = *sig;
  flipped[5] ^= 0x01;
  EXPECT_FALSE(*VerifyRSA("driver001", flipped, kp.public_));
}

TEST(RsaTest, SignatureUsesSha512DigestInfo) {
  // Verify independently with OpenSSL: a SHA-256 verifier must reject it, SHA-512 accept it.
  auto kp = keytest::NewKeyPair();
  auto sig = SignatureRSA("abcdefghi", kp.pkcs1);
  ASSERT_TRUE(sig.has_value());
  BIO* bio = BIO_new_mem_buf(kp.public_.data(), static_cast<int>(kp.public_.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pub, nullptr);
  auto verify = [&](const EVP_MD* md) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(c, nullptr, md, nullptr, pub);
    int ok = EVP_DigestVerify(c, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                              reinterpret_cast<const unsigned char*>("abcdefghi"), 9);
    EVP_MD_CTX_free(c);
    return ok == 1;
  };
  EXPECT_TRUE(verify(EVP_sha512()));
  EXPECT_FALSE(verify(EVP_sha256()));
  EVP_PKEY_free(pub);
}

TEST(RsaTest, KeysThatAreNotPkcs1PemFail) {
  auto kp = keytest::NewKeyPair();
  struct Case {
    const char* name;
    std::string key;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", "rsa: the signing key is not a PEM block"},
      {"plain text", "not a key at all", "rsa: the signing key is not a PEM block"},
      {"pkcs8", kp.pkcs8, "rsa: the signing key is not a PKCS#1 RSA private key"},
      {"public key", kp.public_, "rsa: the signing key is not a PKCS#1 RSA private key"},
      {"garbage body", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "rsa: the signing key is not a PKCS#1 RSA private key"},
  };
  for (const auto& c : cases) {
    auto sig = SignatureRSA("driver001", c.key);
    ASSERT_FALSE(sig.has_value()) << c.name;
    EXPECT_TRUE(sig.error().Text().starts_with(c.want)) << c.name << ": " << sig.error().Text();
  }
  EXPECT_FALSE(VerifyRSA("x", "y", "not a key").has_value());
}

}  // namespace
}  // namespace util
