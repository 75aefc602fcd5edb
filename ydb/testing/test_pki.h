// Test keys and certificates made at test time (nothing secret is committed): RSA service-account
// keys, PS256 verification, and a CA with a server certificate for 127.0.0.1.
#pragma once

#include <string>

#include "base/error.h"

namespace ydb::testing {

struct RsaKeyPair {
  std::string private_pem;  // PKCS#8
  std::string public_pem;   // SubjectPublicKeyInfo
};

RsaKeyPair GenerateRsaKey(int bits = 2048);

// Checks a PS256 JWT's signature (PSS, SHA-256, 32-byte salt) with the public key.
base::Error VerifyPs256(const std::string& jwt, const std::string& public_pem);

// JSON key file text of a service account.
std::string KeyFileJson(const std::string& key_id, const std::string& account_id,
                        const RsaKeyPair& key);

struct TestCa {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// A self-signed CA and a server certificate for IP 127.0.0.1 (and localhost) that it signed.
TestCa MakeTestCa();

}  // namespace ydb::testing
