/*
 * Turns a service-account JSON key into signed JWTs and reads back the times found in tokens and
 * timestamp text. A key is parsed and its PEM block test-loaded up front, then kept as text and
 * loaded again for each signature, so no OpenSSL object outlives a call. Signing builds two
 * base64url segments, signs their joined text with RSA-PSS and appends the signature as a third.
 * The two time readers stand apart from the key code and both yield system_clock time points.
 * Nothing here keeps state between calls, and bad input comes back as an error result or an empty
 * optional.
 */
#include "ydb/jwt.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/base64.h"

namespace ydb {
namespace {

using base::Errorf;

// These deleters let unique_ptr release the OpenSSL objects on each early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

base::Result<Pkey> loadPrivateKey(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying it, so pem has to outlive bio.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Fail(Errorf("out of memory"));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return base::Fail(Errorf("private_key is not a PEM RSA private key"));
  }
  return key;
}

// A missing member and one that is not a string both give an empty string, so Parse needs just one
// emptiness check per field.
std::string stringMember(const boost::json::object& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

std::string base64Url(std::string_view data) {
  return base::Base64Encode(data, base::Base64Alphabet::kUrl);
}

}  // namespace

base::Result<ServiceAccountKey> ServiceAccountKey::Parse(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(json, ec);
  if (ec || !root.is_object()) return base::Fail(Errorf("key file is not a JSON object"));
  const auto& o = root.as_object();
  ServiceAccountKey key{stringMember(o, "id"), stringMember(o, "service_account_id"),
                        stringMember(o, "private_key")};
  if (key.id.empty()) return base::Fail(Errorf("key file has no \"id\""));
  if (key.service_account_id.empty()) {
    return base::Fail(Errorf("key file has no \"service_account_id\""));
  }
  if (key.private_key.empty()) return base::Fail(Errorf("key file has no \"private_key\""));
  // Key files carry a banner line before the PEM block.
  if (auto begin = key.private_key.find("-----BEGIN"); begin != std::string::npos) {
    // Without a BEGIN marker the text stays as it is, and the trial load below decides whether it
    // is usable.
    key.private_key.erase(0, begin);
  }
  // The loaded key is dropped at once; this only makes a bad PEM fail here rather than at the
  // first SignJwt.
  if (auto loaded = loadPrivateKey(key.private_key); !loaded) return base::Fail(loaded.error());
  return key;
}

base::Result<ServiceAccountKey> ServiceAccountKey::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(Errorf("ydb: service-account key file {}: cannot be read", path));
  std::stringstream text;
  text << in.rdbuf();
  auto key = Parse(text.str());
  // Parse knows nothing of the path, so it is added to the error here.
  if (!key) return base::Fail(base::Wrap(key.error(), "ydb: service-account key file " + path));
  return key;
}

base::Result<std::string> SignJwt(const ServiceAccountKey& key, const std::string& audience,
                                  std::chrono::system_clock::time_point now,
                                  std::chrono::seconds lifetime) {
  auto pkey = loadPrivateKey(key.private_key);
  if (!pkey) return base::Fail(pkey.error());
  // JWT times are whole seconds since the epoch. With iat 1000 and a lifetime of 3600 s, exp
  // becomes 4600.
  const int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  boost::json::object header{{"typ", "JWT"}, {"alg", "PS256"}, {"kid", key.id}};
  boost::json::object claims{{"iss", key.service_account_id},
                             {"aud", audience},
                             {"iat", iat},
                             {"exp", iat + lifetime.count()}};
  // The signature covers exactly these bytes, so the same string must be both signed and returned;
  // serializing again could break the match.
  std::string signing_input =
      base64Url(boost::json::serialize(header)) + "." + base64Url(boost::json::serialize(claims));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // The digest context owns pctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  // The order matters: init creates pctx, and PSS padding must be set before the salt length.
  // PS256 calls for a salt as long as the SHA-256 digest, 32 bytes.
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, pkey->get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1 ||
      EVP_DigestSignUpdate(md.get(), signing_input.data(), signing_input.size()) != 1) {
    return base::Fail(Errorf("ydb: cannot sign the JWT"));
  }
  size_t length = 0;
  // With a null buffer this call only reports the largest possible signature size; the second call
  // writes the bytes and sets the real length, to which the string is then cut.
  if (EVP_DigestSignFinal(md.get(), nullptr, &length) != 1) {
    return base::Fail(Errorf("ydb: cannot sign the JWT"));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSignFinal(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length) !=
      1) {
    return base::Fail(Errorf("ydb: cannot sign the JWT"));
  }
  signature.resize(length);
  return signing_input + "." + base64Url(signature);
}

// Reads exp from the middle segment without looking at the signature. Any malformed part gives
// nullopt.
std::optional<std::chrono::system_clock::time_point> JwtExpiry(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // For "aa.bbb.cc" the dots are at 2 and 6, so this takes 3 characters from index 3, "bbb".
  auto payload = base::Base64Decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  boost::system::error_code ec;
  auto claims = boost::json::parse(*payload, ec);
  if (ec || !claims.is_object()) return std::nullopt;
  auto it = claims.as_object().find("exp");
  if (it == claims.as_object().end() || !it->value().is_number()) return std::nullopt;
  // The conversion sets ec when the number does not fit int64_t exactly, such as 1.5.
  auto exp = it->value().to_number<int64_t>(ec);
  if (ec) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(exp));
}

base::Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  std::string copy(text);
  // %n stores how many characters were read but is not counted in the return value, hence 6. For
  // "2024-01-02T03:04:05" consumed is 19.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) !=
      6) {
    return base::Fail(Errorf("bad RFC 3339 time {:?}", text));
  }
  std::string_view rest = text.substr(consumed);
  int64_t micros = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    int digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      // Digits after the sixth are skipped, not rounded: ".1234567" gives 123456. Shorter
      // fractions are scaled up afterwards, so ".25" becomes 250000.
      if (digits < 6) {
        micros = micros * 10 + (rest[i] - '0');
        ++digits;
      }
      ++i;
    }
    while (digits++ < 6) micros *= 10;
    rest = rest.substr(i);
  }
  int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = (rest[1] - '0') * 10 + (rest[2] - '0');
    int om = (rest[4] - '0') * 10 + (rest[5] - '0');
    // "+05:30" gives 19800 seconds. The offset is subtracted below, so 12:00+05:30 becomes 06:30
    // UTC.
    offset = (rest[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return base::Fail(Errorf("bad RFC 3339 time {:?}", text));
  }
  using namespace std::chrono;
  auto days = sys_days(year(y) / month(static_cast<unsigned>(mo)) / day(static_cast<unsigned>(d)));
  auto tp = time_point_cast<system_clock::duration>(days) + hours(h) + minutes(mi) + seconds(s) +
            microseconds(micros) - seconds(offset);
  return tp;
}

}  // namespace ydb
