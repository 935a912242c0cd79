#include "cloud/json.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kPatternMax = 160;  // the quoted key with its NUL
constexpr std::size_t kQuotedNumberMax = 32;  // a quoted flag read as a number

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

// Walks the occurrences of "key" that are followed by blanks and a colon.
class KeyScanner {
 public:
  KeyScanner(const char* text, const char* key) : next_(text) {
    int n = std::snprintf(pattern_, sizeof pattern_, "\"%s\"", key);
    // A key too long for the pattern is cut, and then lacks its closing quote.
    len_ = n < 0 ? 0 : (static_cast<std::size_t>(n) < kPatternMax ? n : kPatternMax - 1);
  }

  // The byte after the colon of the next candidate, or null when none is left.
  const char* next() {
    while (next_ != nullptr) {
      const char* hit = std::strstr(next_, pattern_);
      if (hit == nullptr) break;
      next_ = hit + len_;
      const char* p = skip_blanks(next_);
      if (*p == ':') return p + 1;
    }
    next_ = nullptr;
    return nullptr;
  }

 private:
  char pattern_[kPatternMax];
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
  if (size == 0) return;
  static const char hex[] = "0123456789abcdef";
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
  dst[j] = '\0';
}

int json_get_str(const char* text, const char* key, char* dst, std::size_t size) {
  if (size == 0) return 0;
  KeyScanner scan(text, key);
  const char* p = nullptr;
  while ((p = scan.next()) != nullptr) {
    p = skip_blanks(p);
    if (*p == '"') break;  // values that are not strings are passed over
  }
  if (p == nullptr) return 0;

  ++p;
  std::size_t i = 0;
  while (*p != '\0' && *p != '"' && i + 1 < size) {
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
  const char* p = scan.next();
  if (p == nullptr) return 0;
  p = skip_blanks(p);
  if (*p == '"') {
    // A quoted flag counts only as a nonzero number: "1" is true, "true" is not.
    char tmp[kQuotedNumberMax] = "";
    json_get_str(text, key, tmp, sizeof tmp);
    return std::strtoll(tmp, nullptr, 10) != 0 ? 1 : 0;
  }
  if (std::strncmp(p, "true", 4) == 0) return 1;
  if (std::strncmp(p, "false", 5) == 0) return 0;
  return std::strtoll(p, nullptr, 10) != 0 ? 1 : 0;
}

std::int64_t json_get_long(const char* text, const char* key) {
  KeyScanner scan(text, key);
  const char* p = scan.next();
  if (p == nullptr) return 0;
  return std::strtoll(skip_blanks(p), nullptr, 10);
}

int json_get_int(const char* text, const char* key, std::int64_t* out) {
  *out = 0;
  KeyScanner scan(text, key);
  const char* p = scan.next();
  if (p == nullptr) return 0;
  p = skip_blanks(p);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(p, &end, 10);
  if (end == p) return 0;
  if (errno == ERANGE) return -1;
  *out = v;
  return 1;
}
