/*
 * Reads the parts of request text that the HTTP layer interprets itself: urlencoded query and form
 * pairs, one Range header against a file size, and browser origins or Host values rewritten into
 * one comparable form. Each function works only on its arguments. A shared decimal reader caps
 * numbers at 18 digits so that no value can overflow. A shared authority check validates the host
 * and port and lower-cases the host. normal_origin and origin_of_host differ only in how they
 * reach that check: the first splits the scheme off the text, the second takes it from the caller.
 */
#include "server/web_parse.h"

#include <cctype>

namespace web {
namespace {

// The value 0 to 15 of one hex digit in either case, or -1 for any other character, so the caller
// can test both digits of an escape before combining them.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // '+' becomes a space, and '%' followed by two hex digits becomes the byte they spell ("%21"
  // gives 2*16+1 = 33, '!'). Any other '%', such as one at the end or in "%zz", is copied as
  // written.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A decimal number of at most 18 digits (no sign, no spaces).
std::optional<std::uint64_t> decimal(std::string_view s) {
  // The 18-digit cap keeps n below 10^18, so n*10+9 never exceeds a uint64. A 20-digit value such
  // as 2^64-1 is refused rather than wrapped.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host", "host:port", "[v6]", "[v6]:port" with the scheme's default port.
std::optional<std::string> authority(std::string_view scheme, std::string_view auth) {
  if (auth.empty() || auth.size() > 255) return std::nullopt;
  std::string_view host = auth, port;
  // A bracketed host keeps its brackets and may hold only hex digits, ':' and '.'. "[::1" has no
  // ']' and fails, and "[]" fails the length check.
  if (auth.front() == '[') {
    const std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(0, close + 1);
    const std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    if (host.size() < 3) return std::nullopt;
  } else {
    // Splits at the first ':', so a second ':' lands in the port and fails decimal().
    const std::size_t colon = auth.find(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return std::nullopt;
  }
  std::uint64_t p = scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    const std::optional<std::uint64_t> n = decimal(port);
    if (!n || port.size() > 5 || *n == 0 || *n > 65535) return std::nullopt;
    p = *n;
  }
  return std::string(scheme) + "://" + lower(host) + ":" + std::to_string(p);
}

}  // namespace

void parse_urlencoded(std::string_view text, Params* out) {
  std::size_t at = 0;
  // Using <= reads the text after the last '&', or the whole text when there is none. Empty text
  // and "&&" give empty pairs, which are skipped.
  while (at <= text.size()) {
    std::size_t end = text.find('&', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(at, end - at);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      // Only the first '=' splits, so "%41=%" gives key "A" with value "%". A pair without '='
      // gets an empty value, and emplace keeps repeated keys side by side.
      if (eq == std::string_view::npos) out->emplace(decode_component(pair), "");
      else out->emplace(decode_component(pair.substr(0, eq)), decode_component(pair.substr(eq + 1)));
    }
    at = end + 1;
  }
}

RangeAnswer parse_range(std::string_view header, std::uint64_t size) {
  RangeAnswer whole_file;
  constexpr std::string_view kUnit = "bytes=";
  // The unit is matched case-sensitively, so "Bytes=" is ignored and the whole file is served.
  if (!header.starts_with(kUnit)) return whole_file;
  std::string_view spec = header.substr(kUnit.size());
  while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t')) spec.remove_prefix(1);
  while (!spec.empty() && (spec.back() == ' ' || spec.back() == '\t')) spec.remove_suffix(1);
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole_file;
  const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  RangeAnswer r;
  // Suffix form. With size 10, "-20" gives length min(20,10) = 10 starting at 0. "-0" or an empty
  // file leaves no bytes to give.
  if (a.empty()) {  // the last N bytes
    const std::optional<std::uint64_t> n = decimal(b);
    if (!n) return whole_file;
    if (*n == 0 || size == 0) {
      r.kind = RangeAnswer::unsatisfiable;
      return r;
    }
    r.kind = RangeAnswer::part;
    r.length = *n < size ? *n : size;
    r.first = size - r.length;
    return r;
  }
  const std::optional<std::uint64_t> first = decimal(a);
  if (!first) return whole_file;
  // An open end means the last byte, and a larger explicit end is clamped: "70-100000" on 78 bytes
  // gives first 70, length 8. The end is compared with the start before clamping, so "3-1" falls
  // back to whole.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    const std::optional<std::uint64_t> l = decimal(b);
    if (!l || *l < *first) return whole_file;
    if (*l < last) last = *l;
  }
  // On an empty file every start, even 0, is past the end.
  if (*first >= size) {
    r.kind = RangeAnswer::unsatisfiable;
    return r;
  }
  r.kind = RangeAnswer::part;
  r.first = *first;
  r.length = last - *first + 1;
  return r;
}

std::optional<std::string> normal_origin(std::string_view origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view auth = origin.substr(sep + 3);
  if (auth.ends_with("/")) auth.remove_suffix(1);
  if (auth.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return authority(scheme, auth);
}

std::optional<std::string> origin_of_host(std::string_view scheme, std::string_view host) {
  // The scheme is passed on as given, and only "https" picks the default port 443.
  if (host.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return authority(scheme, host);
}

}  // namespace web
