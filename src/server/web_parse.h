// The HTTP layer's own readings of request text (server/web.h): query
// strings and urlencoded forms, byte ranges, origins and Host values. Pure
// functions over hostile bytes; nothing here allocates more than a small
// multiple of its input.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

using Params = std::multimap<std::string, std::string>;

// "a=1&b=x+y&c=%41" into `out` (appended; '+' is a space, %XX a byte, a
// bad escape kept as it is written).
void parse_urlencoded(std::string_view text, Params* out);

// What a Range header asks of a file of `size` bytes.
struct RangeAnswer {
  enum Kind { whole, part, unsatisfiable } kind = whole;
  std::uint64_t first = 0, length = 0;  // for `part`
};
// One range "bytes=A-B", "bytes=A-" or "bytes=-N". A header that is not
// one well-formed byte range (other units, several ranges, junk) gives
// `whole`, as a server may ignore a Range it does not serve; a range that
// starts past the end gives `unsatisfiable`.
RangeAnswer parse_range(std::string_view header, std::uint64_t size);

// An origin as a browser sends it: "http://host[:port]" or "https://...".
// The scheme and host in lower case, the port always written (80 or 443
// by default), an IPv6 host in brackets: "http://example.org:80".
// Nullopt for anything else (paths, user info, "null").
std::optional<std::string> normal_origin(std::string_view origin);
// The Host header of a request that reached us by `scheme` ("http" or
// "https"), as the origin it names, normalised like normal_origin().
std::optional<std::string> origin_of_host(std::string_view scheme, std::string_view host);

}  // namespace web
