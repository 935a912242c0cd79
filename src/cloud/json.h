// JSON text handling: an escaper and a key scanner, deliberately not a parser.
//
// The readers look for the quoted key anywhere in the text and decode the
// value after it; they track no nesting, so the first suitable occurrence
// wins. The server's replies are flat objects and both sides rely on exactly
// these readings. Blanks around the colon are spaces and tabs only.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes `src` into `dst` (`size` bytes, at least 7) as the inside of a JSON
// string: '"', '\\', LF, CR and tab as two-byte escapes, other bytes below
// 0x20 as \u00XX, everything else unchanged. Stops before a byte whose escape
// might not fit, so no escape is ever cut; `dst` always ends with a NUL.
void json_escape(const char* src, char* dst, std::size_t size);

// Decodes the first string value of `key` into `dst` (`size` bytes), cut to
// size-1 bytes. \n, \r, \t decode to their bytes, any other escaped byte to
// itself (\u is not decoded). Returns 1 when a string value was found, else 0
// and `dst` is left untouched (callers clear it first).
int json_get_str(const char* text, const char* key, char* dst, std::size_t size);

// 1 for a value beginning with true or a nonzero decimal number, or a quoted
// text holding a nonzero decimal number; 0 otherwise (absent key included).
int json_get_bool(const char* text, const char* key);

// The value of `key` read as a base-10 integer (strtoll rules, saturating);
// 0 when the key is absent or its value does not begin with a number.
std::int64_t json_get_long(const char* text, const char* key);

// The value of `key` read as a base-10 integer as json_get_long does, but
// without saturating: 1 with the value stored through `out`, 0 when the key
// is absent or its value does not begin with a number (`out` then holds 0),
// -1 when the number lies outside the 64-bit range.
int json_get_int(const char* text, const char* key, std::int64_t* out);
