// RSA signing and verification with OpenSSL 3 (EVP interfaces, no deprecated RSA calls).
#include "service/util/rsa.h"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace util {
namespace {

struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The text of the oldest queued OpenSSL error (emptying the queue), or `fallback`.
std::string OpenSSLError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Reads a key with OpenSSL's decoders: `input` "PEM" or "DER", `structure` the expected
// container ("type-specific" for PKCS#1, nullptr for any), `selection` private or public parts.
Owned<EVP_PKEY> Decode(std::string_view data, const char* input, const char* structure,
                       int selection) {
  EVP_PKEY* pkey = nullptr;
  Owned<OSSL_DECODER_CTX> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, input, structure, "RSA", selection, nullptr, nullptr));
  if (!dctx) return nullptr;
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t len = data.size();
  if (OSSL_DECODER_from_data(dctx.get(), &p, &len) != 1) return nullptr;
  return Owned<EVP_PKEY>(pkey);
}

// Whether `der` has the shape of a PKCS#1 RSAPrivateKey: a SEQUENCE of at least nine INTEGERs
// (version, modulus, exponents, primes, CRT values). OpenSSL's decoders also accept a PKCS#8
// PrivateKeyInfo (INTEGER, SEQUENCE, OCTET STRING) in its place, which the backend's key setting
// must not hold, so the shape is checked first.
bool IsPkcs1Shape(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (seq == nullptr) return false;
  int n = sk_ASN1_TYPE_num(seq);
  bool ok = n >= 9;
  for (int i = 0; ok && i < n; ++i) {
    ok = ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, i)) == V_ASN1_INTEGER;
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return ok;
}

// The private key of the first PEM block of `pem`, whose body must be a PKCS#1 RSAPrivateKey
// whatever the block's type line says.
errors::Result<Owned<EVP_PKEY>> PrivateKey(std::string_view pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return errors::Fail(errors::Error::New("rsa: cannot read the key text"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &der, &der_len);
  Owned<char> name_owner(name), header_owner(header);
  Owned<unsigned char> der_owner(der);
  if (ok != 1) {
    ERR_clear_error();
    return errors::Fail(errors::Error::New("rsa: the signing key is not a PEM block"));
  }
  std::string_view body(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len));
  if (!IsPkcs1Shape(body)) {
    ERR_clear_error();
    return errors::Fail(errors::Error::New(
        "rsa: the signing key is not a PKCS#1 RSA private key: not an RSAPrivateKey structure"));
  }
  auto key = Decode(body, "DER", "type-specific", EVP_PKEY_KEYPAIR);
  if (!key) {
    return errors::Fail(
        errors::Error::Newf("rsa: the signing key is not a PKCS#1 RSA private key: {}",
                            OpenSSLError("unreadable key")));
  }
  return key;
}

}  // namespace

errors::Result<std::string> SignatureRSA(std::string_view plain, std::string_view pem) {
  auto key = PrivateKey(pem);
  if (!key) return errors::Fail(key.error());
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  size_t sig_len = 0;
  // RSA keys sign with PKCS#1 v1.5 padding unless told otherwise; the DigestInfo names SHA-512.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha512(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &sig_len,
                     reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) != 1) {
    return errors::Fail(errors::Error::Newf("rsa: sign: {}", OpenSSLError("cannot sign")));
  }
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) != 1) {
    return errors::Fail(errors::Error::Newf("rsa: sign: {}", OpenSSLError("cannot sign")));
  }
  sig.resize(sig_len);
  return sig;
}

errors::Result<bool> VerifyRSA(std::string_view plain, std::string_view signature,
                               std::string_view public_pem) {
  auto key = Decode(public_pem, "PEM", nullptr, EVP_PKEY_PUBLIC_KEY);
  if (!key) {
    return errors::Fail(errors::Error::Newf("rsa: the public key cannot be read: {}",
                                            OpenSSLError("unreadable key")));
  }
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha512(), nullptr, key.get()) != 1) {
    return errors::Fail(errors::Error::Newf("rsa: verify: {}", OpenSSLError("cannot verify")));
  }
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                            plain.size());
  ERR_clear_error();
  return ok == 1;
}

}  // namespace util
