// JSON text handling: an escaper and a key scanner for the server's
// exchanges (deliberately not a parser), and a writer for scripts.
//
// The readers look for the quoted key anywhere in the text and decode the
// value after it; they track no nesting, so the first suitable occurrence
// wins. The server's replies are flat objects and both sides rely on exactly
// these readings. Blanks around the colon are spaces and tabs only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"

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

// Decodes the escape whose backslash has just been read: `in` begins with
// the byte after it. \" \\ \/ \b \f \n \r \t give their byte; \uXXXX (a
// surrogate pair as one character) gives the character in UTF-8. False for
// anything else: another escape, \u0000, a lone surrogate, text cut short.
// `in` is advanced past what was read.
bool json_decode_escape(std::string_view& in, std::string* out);

// One member of a flat object read by json_get_objects(): its key, and its
// value as text (a string decoded, \uXXXX included; a number, true, false
// or null as written).
struct JsonFlatMember {
  std::string key;
  std::string value;
  bool is_string = false;
};
using JsonFlatObject = std::vector<JsonFlatMember>;

// The value of `key` in a flat object, or nullptr.
const JsonFlatMember* json_member(const JsonFlatObject& o, std::string_view key);

// The array value of `key` (found as the readers above find keys) read
// strictly as an array of flat objects, whose values are strings, numbers,
// true, false or null. nullopt when the key is absent or its value is
// anything else (a nested value, a bad escape, text cut short), or holds more
// than `max_objects` objects or more than 16 members in one; strings longer
// than 8 KiB are refused too. Escapes are read as json_decode_escape reads
// them.
std::optional<std::vector<JsonFlatObject>> json_get_objects(const char* text, const char* key,
                                                           std::size_t max_objects);

// Writing JSON for scripts (the command line's --json output).
//
// The texts written are byte strings, file names among them. A text that is
// valid UTF-8 becomes a JSON string holding exactly its characters, with '"',
// '\\', the control characters and DEL escaped (\n, \r, \t, \b, \f, else
// \u00XX). A text that is not valid UTF-8 is written with U+FFFD in place of
// each ill-formed part (as Unicode recommends: the longest start of a
// sequence that could be well-formed, else one byte), and its object member gets
// a sibling named like it with "_b64" appended that holds every byte in
// base64 (RFC 4648, with padding), so the exact bytes can always be had back.

// `bytes` as a JSON string, its quotes included (see above).
std::string json_quote(std::string_view bytes);

// `bytes` in standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// The bytes of standard base64 with padding, read strictly: nullopt for any
// other byte (white space included), a length that is no multiple of four,
// or bits left over in the last group.
std::optional<std::string> base64_decode(std::string_view text);

// One JSON object, built member by member in the order given. Names are
// written as they are given (the callers' own, plain ASCII).
class JsonObject {
 public:
  // A text member; with "<name>_b64" beside it when `bytes` is not UTF-8.
  JsonObject& text(std::string_view name, std::string_view bytes);
  // The same, or null for an empty text.
  JsonObject& text_or_null(std::string_view name, std::string_view bytes);
  JsonObject& number(std::string_view name, std::int64_t value);
  JsonObject& boolean(std::string_view name, bool value);
  JsonObject& null(std::string_view name);
  // A member whose value is JSON text already (an array or object built here).
  JsonObject& raw(std::string_view name, std::string_view json);

  // The object's text.
  std::string str() const { return body_ + "}"; }

 private:
  void name(std::string_view n);
  std::string body_ = "{";
};
