/*
 * Issues and checks the tokens of ydb-lite. Login compares the password with the configured one
 * and builds header.payload.signature; Verify recomputes that signature over the first two parts
 * and only then reads the payload. Both go through sign, keyed by a secret drawn in the
 * constructor, so a token is valid only for the TokenAuthority instance that issued it and does
 * not outlive a restart. After construction the shown methods are const and change no members.
 */
#include "tools/ydb-lite/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "base/base64.h"

namespace tools::ydb_lite {
namespace {

std::string base64Url(std::string_view data) {
  return base::Base64Encode(data, base::Base64Alphabet::kUrl);
}

std::string jsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out;
}

// Reads "key":<number> or "key":"text" from the payload we wrote ourselves.
std::optional<std::string> field(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  // Skips the opening quote, the key, the closing quote and the colon: for "exp" found at 10, the
  // value starts at 10 + 3 + 3 = 16.
  size_t pos = at + key.size() + 3;
  if (pos < json.size() && json[pos] == '"') {
    std::string value;
    for (++pos; pos < json.size() && json[pos] != '"'; ++pos) {
      // Undoes jsonEscape: the character after a backslash is taken as it is, so an escaped quote
      // does not end the value.
      if (json[pos] == '\\' && pos + 1 < json.size()) ++pos;
      value += json[pos];
    }
    return value;
  }
  size_t end = json.find_first_of(",}", pos);
  return json.substr(pos, end - pos);
}

bool sameSecret(const std::string& a, const std::string& b) {
  // Compare digests so that neither the length nor the content leaks through timing.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace

TokenAuthority::TokenAuthority(std::map<std::string, std::string> users,
                               std::vector<std::string> extra_tokens, std::chrono::seconds lifetime,
                               std::string audience)
    : users_(std::move(users)),
      extra_tokens_(std::move(extra_tokens)),
      lifetime_(lifetime),
      audience_(std::move(audience)) {
  unsigned char secret[32];
  if (RAND_bytes(secret, sizeof secret) != 1) throw std::runtime_error("no random source");
  // The length is passed because the random bytes may include zeros, at which a C string would
  // end.
  secret_.assign(reinterpret_cast<char*>(secret), sizeof secret);
}

std::string TokenAuthority::sign(const std::string& data) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
  return base64Url(std::string_view(reinterpret_cast<char*>(mac), length));
}

std::optional<std::string> TokenAuthority::Login(const std::string& user,
                                                 const std::string& password) const {
  if (!users_.empty()) {
    auto it = users_.find(user);
    // Compare even for unknown users so that timing does not tell which users exist.
    bool ok = sameSecret(it == users_.end() ? std::string("\x01unknown") : it->second, password);
    // The lookup result is tested again because a password equal to the placeholder would make ok
    // true for a user who does not exist.
    if (it == users_.end() || !ok) return std::nullopt;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string header = base64Url(R"({"alg":"HS256","typ":"JWT"})");
  // "exp" is absolute, in seconds since the Unix epoch: issued at 1000 with a lifetime of 3600,
  // the token carries 4600, and Verify accepts it through second 4599.
  const std::string payload =
      base64Url("{\"sub\":\"" + jsonEscape(user) + "\",\"aud\":\"" + jsonEscape(audience_) +
                "\",\"iat\":" + std::to_string(now) +
                ",\"exp\":" + std::to_string(now + lifetime_.count()) + "}");
  return header + "." + payload + "." + sign(header + "." + payload);
}

std::optional<std::string> TokenAuthority::Verify(const std::string& token,
                                                  std::string* reason) const {
  // Extra tokens come first because they need not have the three-part form and would fail the
  // checks below. They stand for the fixed user name "token".
  for (const auto& extra : extra_tokens_) {
    if (sameSecret(extra, token)) return std::string("token");
  }
  auto first = token.find('.');
  auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (token.empty()) {
    *reason = "authentication token is required";
    return std::nullopt;
  }
  // With fewer than two dots the first test short-circuits, so substr never sees npos. The
  // signature must match before the payload is read: field and stoll below handle just the form
  // that Login writes.
  if (second == std::string::npos ||
      !sameSecret(sign(token.substr(0, second)), token.substr(second + 1))) {
    *reason = "invalid authentication token";
    return std::nullopt;
  }
  // In "aaa.bbbb.cc" the dots are at 3 and 8, so the payload starts at 4 and has 8 - 3 - 1 = 4
  // characters.
  auto payload = base::Base64Decode(token.substr(first + 1, second - first - 1));
  auto exp = payload ? field(*payload, "exp") : std::nullopt;
  auto sub = payload ? field(*payload, "sub") : std::nullopt;
  if (!exp || !sub) {
    *reason = "invalid authentication token";
    return std::nullopt;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (std::stoll(*exp) <= now) {
    *reason = "authentication token expired";
    return std::nullopt;
  }
  return sub;
}

}  // namespace tools::ydb_lite
