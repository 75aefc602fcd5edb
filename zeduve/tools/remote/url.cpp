/*
 * Edits and takes apart service URLs with Boost.URL, keeping no state between calls.
 * ValidateBaseURL, WithPath and WithQuery go through parseBase first, so they accept the same
 * addresses and pass its error on. URLPath, URLOrigin and URLHost parse for themselves, do not
 * limit the scheme to http and https, and answer a failed parse with an empty string. JoinPath
 * works on plain text and never fails.
 */
#include "zeduve/tools/remote/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

#include "base/percent.h"

namespace zeduve::tools::remote {

namespace {

// Parses `address` and lets through only http or https with a host and a usable port. Each error
// quotes the address, so callers can return it as it is.
base::Result<boost::urls::url> parseBase(std::string_view address) {
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) {
    parsed = boost::urls::parse_uri(address);
  }
  if (!parsed) {
    return base::Fail(base::Errorf("parse \"{}\": {}", address, parsed.error().message()));
  }
  boost::urls::url url(*parsed);
  const auto scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return base::Fail(base::Errorf("parse \"{}\": scheme must be http or https", address));
  }
  if (url.encoded_host().empty()) {
    return base::Fail(base::Errorf("parse \"{}\": missing host", address));
  }
  if (url.has_port()) {
    const std::string_view port(url.port().data(), url.port().size());
    // The limit of five digits is tested before std::stoi runs, so the number cannot overflow:
    // "65535" passes, "65536" fails the range test and "123456" fails on length. A colon with
    // nothing after it is refused too.
    const bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if (!digits || std::stoi(std::string(port)) > 65535) {
      return base::Fail(base::Errorf("parse \"{}\": invalid port", address));
    }
  }
  return url;
}

// Form-encodes one key or value byte by byte, so "x/y&z=" becomes "x%2Fy%26z%3D". The unsigned
// char keeps bytes above 0x7F valid for std::isalnum and makes them two hex digits.
std::string queryEscape(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

base::Error ValidateBaseURL(std::string_view address) {
  auto url = parseBase(address);
  return url ? base::Error{} : url.error();
}

// `path` must be unencoded: set_path escapes a "%" as well, so "a%20b" would come out as
// "a%2520b". An empty path becomes "/".
base::Result<std::string> WithPath(std::string_view base, std::string_view path) {
  auto url = parseBase(base);
  if (!url) return base::Fail(url.error());
  std::string full(path);
  if (full.empty() || full.front() != '/') full.insert(full.begin(), '/');
  url->set_path(full);
  url->remove_fragment();
  return std::string(url->buffer());
}

// Decodes the existing pairs, appends `params`, sorts and encodes everything again.
// "token=a%20b&a=1" with zip=true becomes "a=1&token=a+b&zip=true". A key already present is not
// replaced; both values stay, the old one first. Unlike in WithPath, a fragment is kept.
base::Result<std::string> WithQuery(std::string_view address, const QueryParams& params) {
  auto url = parseBase(address);
  if (!url) return base::Fail(url.error());
  QueryParams all;
  if (url->has_query()) {
    std::string_view rest(url->encoded_query().data(), url->encoded_query().size());
    while (!rest.empty()) {
      // Splitting comes before decoding, so an escaped "%26" inside a value does not end the pair.
      const size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      if (pair.empty()) continue;
      const size_t eq = pair.find('=');
      // Without "=", `eq` is npos and substr takes the whole pair as the key; "flag" is later
      // written as "flag=".
      all.emplace_back(base::PercentDecodeLenient(pair.substr(0, eq), base::Plus::kSpace),
                       eq == std::string_view::npos
                           ? ""
                           : base::PercentDecodeLenient(pair.substr(eq + 1), base::Plus::kSpace));
    }
  }
  all.insert(all.end(), params.begin(), params.end());
  // The sort must be stable and look at keys only, or several values of one key would lose their
  // order.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [key, value] : all) {
    if (!query.empty()) query += '&';
    query += queryEscape(key) + "=" + queryEscape(value);
  }
  if (query.empty()) {
    // Removing the query also drops a bare "?", which setting an empty one would leave behind.
    url->remove_query();
  } else {
    // The text is already escaped, so it goes in as an encoded query and its "%" signs are not
    // escaped again.
    url->set_encoded_query(query);
  }
  return std::string(url->buffer());
}

// "/api/v1/discovery" with "../x" pops "discovery" and gives "/api/v1/x". The result starts with
// "/" even if `base` does not, and has no trailing slash unless it is "/" itself.
std::string JoinPath(std::string_view base, std::string_view elem) {
  std::string joined(base);
  if (!elem.empty()) {
    joined += '/';
    joined += elem;
  }
  // These are views into `joined`, which must stay unchanged until `out` is built.
  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so the path stops at the root.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// Takes relative references too, so a bare "/a/b" gives its path.
std::string URLPath(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return {};
  return std::string(parsed->path());
}

std::string URLOrigin(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return {};
  std::string scheme(parsed->scheme());
  std::string port(parsed->port());
  if (port.empty()) port = parsed->scheme_id() == boost::urls::scheme::https ? "443" : "80";
  std::string origin = scheme + "://" + std::string(parsed->encoded_host()) + ":" + port;
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

std::string URLHost(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return {};
  return std::string(parsed->encoded_host_and_port());
}

}  // namespace zeduve::tools::remote
