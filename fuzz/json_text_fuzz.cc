// Writes arbitrary bytes (a file name, as the command line's --json output
// meets them) as a JSON text member and reads the result back strictly: the
// output must be UTF-8 JSON without a raw control byte, and the bytes must
// come back whole, from the string itself when they are UTF-8, else from the
// "_b64" member beside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/json.h"

namespace {

[[noreturn]] void fail() { std::abort(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  fail();
}

// Decodes the JSON string starting at the quote `in[at]`; `at` ends past
// its closing quote. Only the escapes the writer may use are accepted.
std::string read_string(std::string_view in, std::size_t& at) {
  if (at >= in.size() || in[at] != '"') fail();
  std::string out;
  for (++at; at < in.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(in[at]);
    if (c == '"') {
      ++at;
      return out;
    }
    if (c < 0x20) fail();
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++at >= in.size()) fail();
    switch (in[at]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        if (at + 4 >= in.size() || in[at + 1] != '0' || in[at + 2] != '0') fail();
        const int v = hex_value(in[at + 3]) * 16 + hex_value(in[at + 4]);
        if (v >= 0x20 && v != 0x7f) fail();  // only control characters are written this way
        out += static_cast<char>(v);
        at += 4;
        break;
      }
      default:
        fail();
    }
  }
  fail();
}

std::string reference_base64_decode(std::string_view in) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (in.size() % 4 != 0) fail();
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=') {
        if (i + 4 != in.size() || k < 2) fail();
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad > 0) fail();
      const std::size_t d = alphabet.find(c);
      if (d == std::string_view::npos) fail();
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string json = JsonObject().text("p", in).number("n", 1).str();
  if (!utf8_valid(json)) fail();

  std::string_view rest(json);
  const std::string_view head = "{\"p\":";
  if (rest.substr(0, head.size()) != head) fail();
  std::size_t at = head.size();
  const std::string shown = read_string(json, at);
  if (!utf8_valid(shown)) fail();
  const bool valid = utf8_valid(in);
  if (valid) {
    if (shown != in) fail();
  } else {
    const std::string_view b64 = ",\"p_b64\":";
    if (json.compare(at, b64.size(), b64) != 0) fail();
    at += b64.size();
    const std::string encoded = read_string(json, at);
    if (reference_base64_decode(encoded) != in) fail();
  }
  if (json.substr(at) != ",\"n\":1}") fail();
  return 0;
}
