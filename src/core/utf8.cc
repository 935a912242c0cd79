/*
 * Decodes UTF-8 one step at a time. utf8_step measures the sequence at the front; utf8_valid and
 * utf8_clean walk a string by those steps, rejecting or replacing each ill-formed step with one
 * U+FFFD. terminal_text checks the whole name once, then escapes it byte by byte.
 */
#include "core/utf8.h"

// `s` must not be empty, because b(0) is read unchecked.
Utf8Step utf8_step(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {1, true};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  // 0xc0 and 0xc1 could only start overlong forms, so they fall to the invalid branch.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;  // overlong
    if (c == 0xed) hi = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;  // overlong
    if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return {1, false};
  }
  // A bad or missing second byte costs only the lead byte; the next step re-examines that second
  // byte. Example: ED A0 80 gives three one-byte steps, so three replacements.
  if (s.size() < 2 || b(1) < lo || b(1) > hi) return {1, false};
  for (std::size_t i = 2; i < len; ++i) {
    // The lead plus its good continuation bytes form one replaced part: E2 82 followed by "!"
    // returns {2, false}, so "!" survives.
    if (i >= s.size() || (b(i) & 0xc0) != 0x80) return {i, false};
  }
  return {len, true};
}

bool utf8_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    const Utf8Step step = utf8_step(bytes);
    if (!step.valid) return false;
    bytes.remove_prefix(step.len);
  }
  return true;
}

std::string utf8_clean(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = utf8_step(bytes);
    if (step.valid) out.append(bytes.substr(0, step.len));
    else out += "\xef\xbf\xbd";  // U+FFFD
    bytes.remove_prefix(step.len);
  }
  return out;
}

std::string terminal_text(std::string_view name) {
  static const char hex[] = "0123456789abcdef";
  const bool utf8 = utf8_valid(name);
  std::string out;
  out.reserve(name.size());
  const auto escape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xf];
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // For a name that is not UTF-8, every high byte is escaped here, so the C1 branch below only
    // ever sees valid text.
    if (c < 0x20 || c == 0x7f || (!utf8 && c >= 0x80)) {
      escape(c);
    } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      // A C1 control (valid UTF-8 here, so the next byte is 0x80 up).
      escape(c);
      // Consumes the second byte as well: C2 9B becomes \xc2\x9b, while C2 A0 stays as it is,
      // since A0 is above 9F.
      escape(static_cast<unsigned char>(name[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
