#include "sorvanti/url.h"

#include <boost/url/grammar/hexdig_chars.hpp>

namespace sv::url {

std::string percent_decode(std::string_view s) {
  namespace grammar = boost::urls::grammar;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      signed char hi = grammar::hexdig_value(s[i + 1]);
      signed char lo = grammar::hexdig_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace sv::url
