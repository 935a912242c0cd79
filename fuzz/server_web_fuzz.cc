// The HTTP layer's readings of hostile request text: a Range header
// against a file size taken from the input, an Origin and a Host, and a
// urlencoded form. A range answered as a part lies inside the file and is
// not empty; an origin read is read the same way again; a form never
// yields more fields than it has separators.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server/web_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t file_size = 0;
  if (size >= 8) {
    std::memcpy(&file_size, data, 8);
    data += 8;
    size -= 8;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const web::RangeAnswer r = web::parse_range(text, file_size);
  if (r.kind == web::RangeAnswer::part) {
    if (r.length == 0 || r.first >= file_size || r.length > file_size - r.first) std::abort();
  }

  if (const std::optional<std::string> o = web::normal_origin(text)) {
    const std::optional<std::string> again = web::normal_origin(*o);
    if (!again || *again != *o) std::abort();
    const std::string_view host = std::string_view(*o).substr(o->find("://") + 3);
    const std::optional<std::string> h = web::origin_of_host(o->starts_with("https") ? "https" : "http", host);
    if (!h || *h != *o) std::abort();
  }
  (void)web::origin_of_host("http", text);

  web::Params form;
  web::parse_urlencoded(text, &form);
  std::size_t amps = 0;
  for (char c : text) amps += c == '&';
  if (form.size() > amps + 1) std::abort();
  return 0;
}
