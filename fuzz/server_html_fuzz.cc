// The console's encoders with hostile text: what html() gives must never
// open a tag, an entity it did not write, or an attribute, and must be valid
// UTF-8; the element builders escape text and attribute values as html()
// does; url_query() gives only unreserved characters and escapes; a CSV
// cell never starts a formula and keeps its quotes paired.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/html.h"

namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string h = html(text);
  if (h.find_first_of("<>\"'") != std::string::npos) std::abort();
  if (!valid_utf8(h)) std::abort();
  for (std::size_t i = 0; i < h.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(h[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) std::abort();
    if (c == '&') {
      const std::string_view rest = std::string_view(h).substr(i);
      if (!rest.starts_with("&amp;") && !rest.starts_with("&lt;") && !rest.starts_with("&gt;") &&
          !rest.starts_with("&quot;") && !rest.starts_with("&#39;"))
        std::abort();
    }
  }
  // Printable ASCII without the five special characters comes through
  // unchanged.
  bool plain = true;
  for (unsigned char c : text) plain &= (c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"' &&
                                         c != '\'') || c == '\t' || c == '\n';
  if (plain && h != text) std::abort();
  const std::string s(text);
  if (tag("p", {{"title", s}}, s).str() != "<p title=\"" + h + "\">" + h + "</p>") std::abort();
  const std::string q = url_query(text);
  for (char c : q) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '%';
    if (!ok) std::abort();
  }
  const std::string cell = csv_cell(text);
  if (!cell.empty()) {
    const char first = cell[0] == '"' && cell.size() > 1 ? cell[1] : cell[0];
    if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r') std::abort();
  }
  std::size_t quotes = 0;
  for (char c : cell) quotes += c == '"';
  if (quotes % 2 != 0) std::abort();
  return 0;
}
