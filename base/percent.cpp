/*
 * Decodes percent escapes strictly through Boost.URL, or leniently by repairing the text first and
 * handing it to the strict decoder.
 */
#include "base/percent.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/hex.h"

namespace base {

std::optional<std::string> PercentDecode(std::string_view text, Plus plus) {
  auto encoded = boost::urls::make_pct_string_view(text);
  if (!encoded) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = plus == Plus::kSpace;
  return encoded->decode(options);
}

std::string PercentDecodeLenient(std::string_view text, Plus plus) {
  // A stray '%' is escaped first, so that it decodes to itself.
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    escaped += text[i];
    // An escape needs two more characters, both hexadecimal. For "%4" at i = 0, 2 < 2 fails, so it
    // becomes "%254", which decodes to "%4".
    const bool escape = text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
                        HexDigitValue(text[i + 2]) >= 0;
    if (text[i] == '%' && !escape) escaped += "25";
  }
  return *PercentDecode(escaped, plus);
}

}  // namespace base
