// RSA key pairs made for a test: the private key as PKCS#1 PEM ("RSA PRIVATE KEY", the form the
// signing setting holds), as PKCS#8 PEM, and the public key as PEM.
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace keytest {

struct KeyPair {
  std::string pkcs1;    // -----BEGIN RSA PRIVATE KEY-----
  std::string pkcs8;    // -----BEGIN PRIVATE KEY-----
  std::string public_;  // -----BEGIN PUBLIC KEY-----
};

inline std::string Drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline KeyPair NewKeyPair(unsigned bits = 1024) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  KeyPair kp;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  kp.pkcs1 = Drain(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  kp.pkcs8 = Drain(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  kp.public_ = Drain(b);
  EVP_PKEY_free(key);
  return kp;
}

}  // namespace keytest
