// RSA signatures of the operation backend's requests: RSASSA-PKCS1-v1_5 over a SHA-512 digest,
// with the private key given as the PEM text of a PKCS#1 RSA key.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace util {

// The signature of `plain` (as many bytes as the key's modulus: 128 for a 1024-bit key). Fails
// when `pem` holds no PEM block or its body is not a PKCS#1 RSA private key. The signature is
// deterministic: the same text and key always give the same bytes.
errors::Result<std::string> SignatureRSA(std::string_view plain, std::string_view pem);

// Whether `signature` is a valid signature of `plain` under the RSA public key in `public_pem`
// (a "PUBLIC KEY" or "RSA PUBLIC KEY" block). Fails when the key cannot be read.
errors::Result<bool> VerifyRSA(std::string_view plain, std::string_view signature,
                               std::string_view public_pem);

}  // namespace util
