/*
 * Reads single values out of JSON text from the server, writes JSON for scripts, and converts
 * base64. Each reader starts a KeyScanner, which finds a quoted key followed by blanks and a colon
 * anywhere in the text, with no regard to nesting. The reader then decodes what follows.
 * json_get_objects also uses the scanner, but only to find where the value starts; it hands the
 * rest of the text to FlatArrayReader, whose strings take their escapes from json_decode_escape.
 * On the writing side, JsonObject appends each member to body_ through name(), uses json_quote and
 * base64_encode for texts, and adds the closing brace only in str().
 */
#include "cloud/json.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hex.h"

namespace {

// A key of up to 157 bytes fits whole, as quote, key, quote and NUL; a 200-byte key keeps its
// opening quote and 158 key bytes.
constexpr std::size_t kPatternMax = 160;  // the quoted key with its NUL
// Holds 31 text bytes and the NUL, so a longer quoted flag is judged by its first 31 bytes only.
constexpr std::size_t kQuotedNumberMax = 32;  // a quoted flag read as a number

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Stops at any other byte, NUL and line breaks included.
const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

// Walks the occurrences of "key" that are followed by blanks and a colon.
class KeyScanner {
 public:
  KeyScanner(const char* text, const char* key) : next_(text) {
    // snprintf returns the length it wanted, not what it stored; for a 200-byte key n is 202, and
    // len_ is clamped to 159.
    int n = std::snprintf(pattern_, sizeof pattern_, "\"%s\"", key);
    // A key too long for the pattern is cut, and then lacks its closing quote.
    len_ = n < 0 ? 0 : (static_cast<std::size_t>(n) < kPatternMax ? n : kPatternMax - 1);
  }

  // The byte after the colon of the next candidate, or null when none is left.
  const char* next() {
    // A hit not followed by a colon is passed over and the search resumes after it; in
    // {"note":"ok","ok":true} the value "ok" is skipped and the key after it is returned.
    while (next_ != nullptr) {
      const char* hit = std::strstr(next_, pattern_);
      if (hit == nullptr) break;
      next_ = hit + len_;
      const char* p = skip_blanks(next_);
      if (*p == ':') return p + 1;
    }
    // Once exhausted, later calls return null at once.
    next_ = nullptr;
    return nullptr;
  }

 private:
  char pattern_[kPatternMax];
  // Bytes of pattern_ before its NUL, which is also how far each hit is stepped over.
  std::size_t len_;
  const char* next_;  // where the next search starts
};

char unescape(char c) {
  switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;
  }
}

}  // namespace

void json_escape(const char* src, char* dst, std::size_t size) {
  // Nothing is written, not even a NUL, for a zero size.
  if (size == 0) return;
  static const char hex[] = "0123456789abcdef";
  // With size 12 and two control bytes, the first escape leaves j at 6, and 6 + 6 < 12 fails, so
  // the second escape is dropped whole. With size 7 only one byte is ever written.
  std::size_t j = 0;
  // Every byte needs at most six bytes of output, and the NUL one more.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p && j + 6 < size; ++p) {
    const unsigned char c = *p;
    switch (c) {
      case '"': dst[j++] = '\\'; dst[j++] = '"'; break;
      case '\\': dst[j++] = '\\'; dst[j++] = '\\'; break;
      case '\n': dst[j++] = '\\'; dst[j++] = 'n'; break;
      case '\r': dst[j++] = '\\'; dst[j++] = 'r'; break;
      case '\t': dst[j++] = '\\'; dst[j++] = 't'; break;
      default:
        // DEL and bytes from 0x80 up fall to the plain copy below.
        if (c < 0x20) {
          dst[j++] = '\\';
          dst[j++] = 'u';
          dst[j++] = '0';
          dst[j++] = '0';
          dst[j++] = hex[c >> 4];
          dst[j++] = hex[c & 0xf];
        } else {
          dst[j++] = static_cast<char>(c);
        }
    }
  }
  // The loop test keeps j at most size - 1 here, so the NUL always fits.
  dst[j] = '\0';
}

int json_get_str(const char* text, const char* key, char* dst, std::size_t size) {
  if (size == 0) return 0;
  KeyScanner scan(text, key);
  const char* p = nullptr;
  // Only candidates whose value opens with a quote count, so {"a":{"version":3},"version":"1.2"}
  // yields 1.2.
  while ((p = scan.next()) != nullptr) {
    p = skip_blanks(p);
    if (*p == '"') break;  // values that are not strings are passed over
  }
  if (p == nullptr) return 0;

  ++p;
  std::size_t i = 0;
  // i + 1 < size keeps room for the NUL. An escape reads two bytes but writes one, so no escape is
  // split at the cut.
  while (*p != '\0' && *p != '"' && i + 1 < size) {
    // Checking p[1] keeps a backslash at the end of the text from reading past the NUL.
    if (*p == '\\' && p[1] != '\0') {
      dst[i++] = unescape(p[1]);
      p += 2;
    } else {
      dst[i++] = *p++;  // includes a backslash that ends the text
    }
  }
  dst[i] = '\0';
  return 1;
}

int json_get_bool(const char* text, const char* key) {
  KeyScanner scan(text, key);
  // Unlike json_get_str, only the first candidate is considered.
  const char* p = scan.next();
  if (p == nullptr) return 0;
  p = skip_blanks(p);
  if (*p == '"') {
    // A quoted flag counts only as a nonzero number: "1" is true, "true" is not.
    char tmp[kQuotedNumberMax] = "";
    // Rescans from the start; the first string-valued candidate is the one just seen, since its
    // value is quoted.
    json_get_str(text, key, tmp, sizeof tmp);
    // strtoll skips leading white space, so " 7" is true, while "true" and "" give 0.
    return std::strtoll(tmp, nullptr, 10) != 0 ? 1 : 0;
  }
  // These compare prefixes only, so trueish counts as true.
  if (std::strncmp(p, "true", 4) == 0) return 1;
  if (std::strncmp(p, "false", 5) == 0) return 0;
  // null and any other word read as 0, since strtoll converts nothing.
  return std::strtoll(p, nullptr, 10) != 0 ? 1 : 0;
}

std::int64_t json_get_long(const char* text, const char* key) {
  KeyScanner scan(text, key);
  const char* p = scan.next();
  if (p == nullptr) return 0;
  // strtoll saturates on overflow and skips white space, line breaks included. A quoted value
  // gives 0 because conversion stops at the quote.
  return std::strtoll(skip_blanks(p), nullptr, 10);
}

int json_get_int(const char* text, const char* key, std::int64_t* out) {
  *out = 0;
  KeyScanner scan(text, key);
  const char* p = scan.next();
  if (p == nullptr) return 0;
  p = skip_blanks(p);
  char* end = nullptr;
  // strtoll sets errno only on failure, so a stale ERANGE must be cleared first.
  errno = 0;
  const long long v = std::strtoll(p, &end, 10);
  if (end == p) return 0;
  // Out of range returns -1 while *out keeps the 0 set above.
  if (errno == ERANGE) return -1;
  *out = v;
  return 1;
}

namespace {

constexpr std::size_t kFlatMembersMax = 16;
constexpr std::size_t kFlatStringMax = 8 * 1024;

// Reads one array of flat objects from the start of `text`; every step
// checks what it takes.
class FlatArrayReader {
 public:
  explicit FlatArrayReader(std::string_view text) : in_(text) {}

  // Any failure at any depth discards the whole array; nothing partial is returned.
  std::optional<std::vector<JsonFlatObject>> array(std::size_t max_objects) {
    std::vector<JsonFlatObject> out;
    ws();
    if (!eat('[')) return std::nullopt;
    ws();
    if (eat(']')) return out;
    for (;;) {
      ws();
      // Checked before each object is read, so a limit of 2 refuses a third object, and a limit of
      // 0 accepts only [].
      if (out.size() == max_objects) return std::nullopt;
      JsonFlatObject o;
      if (!object(&o)) return std::nullopt;
      out.push_back(std::move(o));
      ws();
      if (eat(',')) continue;
      if (eat(']')) return out;
      // Anything after the closing bracket is never looked at.
      return std::nullopt;
    }
  }

 private:
  bool object(JsonFlatObject* o) {
    if (!eat('{')) return false;
    ws();
    if (eat('}')) return true;
    for (;;) {
      ws();
      JsonFlatMember m;
      // With 16 members held, a 17th refuses the object. Duplicate keys are kept in order.
      if (o->size() == kFlatMembersMax || !string(&m.key)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      // The first byte decides: a quote means a string, and anything else must be a scalar, so a
      // nested { or [ fails there.
      if (!in_.empty() && in_[0] == '"') {
        m.is_string = true;
        if (!string(&m.value)) return false;
      } else if (!scalar(&m.value)) {
        return false;
      }
      o->push_back(std::move(m));
      ws();
      if (eat(',')) continue;
      return eat('}');
    }
  }

  // A number, true, false or null, as written.
  bool scalar(std::string* out) {
    // Takes the run of number characters as written, with no check of its form.
    std::size_t n = 0;
    while (n < in_.size() && std::strchr("0123456789+-.eE", in_[n]) != nullptr) ++n;
    if (n == 0) {
      // Tried only when no number character came first; tru matches none of these and is refused.
      for (std::string_view word : {"true", "false", "null"}) {
        if (in_.starts_with(word)) n = word.size();
      }
    }
    if (n == 0) return false;
    out->assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }

  bool string(std::string* out) {
    if (!eat('"')) return false;
    // A decoded string may reach 8192 bytes. Once a byte takes it past that, the loop ends and the
    // string is refused, as is one cut short by the end of the input.
    while (!in_.empty() && out->size() <= kFlatStringMax) {
      const char c = in_[0];
      in_.remove_prefix(1);
      if (c == '"') return true;
      // Raw control bytes such as a literal line break refuse the string.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
      } else if (!json_decode_escape(in_, out)) {
        return false;
      }
    }
    return false;
  }

  // Unlike the key scanner's blanks, this also takes line breaks.
  void ws() {
    while (!in_.empty() && (in_[0] == ' ' || in_[0] == '\t' || in_[0] == '\n' || in_[0] == '\r')) in_.remove_prefix(1);
  }
  bool eat(char c) {
    if (in_.empty() || in_[0] != c) return false;
    in_.remove_prefix(1);
    return true;
  }

  std::string_view in_;
};

// Four hex digits at the start of `in` as a number, taken off `in`.
bool hex4(std::string_view& in, unsigned* out) {
  // On failure in is left untouched. For example, "00e9" gives 0xe9.
  if (in.size() < 4) return false;
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit_value(in[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  in.remove_prefix(4);
  *out = v;
  return true;
}

// Emits one to four bytes by range: 0xe9 becomes c3 a9, and 0x1f600 becomes f0 9f 98 80.
void put_utf8(unsigned cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xc0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xe0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

bool json_decode_escape(std::string_view& in, std::string* out) {
  if (in.empty()) return false;
  const char e = in[0];
  in.remove_prefix(1);
  switch (e) {
    case '"': case '\\': case '/': *out += e; return true;
    case 'b': *out += '\b'; return true;
    case 'f': *out += '\f'; return true;
    case 'n': *out += '\n'; return true;
    case 'r': *out += '\r'; return true;
    case 't': *out += '\t'; return true;
    case 'u': {
      unsigned cp = 0;
      if (!hex4(in, &cp) || cp == 0) return false;
      if (cp >= 0xdc00 && cp <= 0xdfff) return false;
      if (cp >= 0xd800 && cp <= 0xdbff) {
        unsigned lo = 0;
        if (!in.starts_with("\\u")) return false;
        in.remove_prefix(2);
        if (!hex4(in, &lo) || lo < 0xdc00 || lo > 0xdfff) return false;
        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
      }
      put_utf8(cp, out);
      return true;
    }
    default: return false;
  }
}

const JsonFlatMember* json_member(const JsonFlatObject& o, std::string_view key) {
  // Linear search; with duplicate keys the first one wins.
  for (const JsonFlatMember& m : o) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

std::optional<std::vector<JsonFlatObject>> json_get_objects(const char* text, const char* key,
                                                           std::size_t max_objects) {
  KeyScanner scan(text, key);
  const char* p = scan.next();
  // Only the first candidate is used; if its value is not an array, the result is nullopt.
  if (p == nullptr) return std::nullopt;
  return FlatArrayReader(p).array(max_objects);  // a NUL-terminated text: its view ends at the NUL
}

std::string json_quote(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  while (!bytes.empty()) {
    const unsigned char c = static_cast<unsigned char>(bytes[0]);
    // utf8_step gives the length of the next part and whether it is well-formed; each ill-formed
    // part becomes a single U+FFFD.
    const Utf8Step step = utf8_step(bytes);
    const std::size_t n = step.len;
    if (!step.valid) {
      out += "\xef\xbf\xbd";  // U+FFFD
      bytes.remove_prefix(n);
      continue;
    }
    // Multi-byte characters are copied as they are.
    if (n > 1) {
      out.append(bytes.substr(0, n));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
    bytes.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact size: four characters for each started group of three bytes.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 0x3f];
  }
  // Two bytes left: "\xff\xef" gives v = 0xffef00, whose indices 63, 62 and 60 produce "/+8=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += alphabet[(v >> 18) & 0x3f];
    out += alphabet[(v >> 12) & 0x3f];
    out += rest == 2 ? alphabet[(v >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // The empty text passes and decodes to nothing.
  if (text.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is counted only in the last group. A '=' anywhere else, or before a non-'=', fails
    // in value().
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    std::uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int d = value(text[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    v <<= 6 * pad;
    // "Zg==" gives v = 0x660000 and the byte 'f'; "Zh==" leaves a bit set in the dropped part and
    // is refused.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return std::nullopt;  // bits left over
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

void JsonObject::name(std::string_view n) {
  // body_ holds just "{" until the first member, so the comma goes only between members.
  if (body_.size() > 1) body_ += ',';
  body_ += '"';
  body_ += n;
  body_ += "\":";
}

JsonObject& JsonObject::text(std::string_view n, std::string_view bytes) {
  name(n);
  body_ += json_quote(bytes);
  if (!utf8_valid(bytes)) {
    // The sibling comes right after the member, with the same name plus _b64.
    name(std::string(n) + "_b64");
    body_ += '"';
    body_ += base64_encode(bytes);
    body_ += '"';
  }
  return *this;
}

JsonObject& JsonObject::text_or_null(std::string_view n, std::string_view bytes) {
  return bytes.empty() ? null(n) : text(n, bytes);
}

JsonObject& JsonObject::number(std::string_view n, std::int64_t value) {
  name(n);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view n, bool value) {
  name(n);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::null(std::string_view n) {
  name(n);
  body_ += "null";
  return *this;
}

JsonObject& JsonObject::raw(std::string_view n, std::string_view json) {
  name(n);
  // The text is inserted unchecked, so it must already be valid JSON.
  body_ += json;
  return *this;
}
