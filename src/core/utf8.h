// UTF-8 text from outside: file names, host names, whatever a peer sent.
//
// Linux names are bytes and need not be UTF-8; JSON, databases and pages
// want text. These helpers tell one from the other, turn bytes into text
// (U+FFFD in place of each ill-formed part, as Unicode recommends: the
// longest start of a sequence that could be well-formed, else one byte) and
// make a name safe to print on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The next step through `s` (not empty): the length of the well-formed
// sequence at its start, or, when there is none, of the part that one
// U+FFFD replaces (at least 1).
struct Utf8Step {
  std::size_t len;
  bool valid;
};
Utf8Step utf8_step(std::string_view s);

// True for well-formed UTF-8: no overlong forms, no surrogates (CESU-8
// included), nothing above U+10FFFF.
bool utf8_valid(std::string_view bytes);

// `bytes` as well-formed UTF-8: every ill-formed part becomes U+FFFD.
std::string utf8_clean(std::string_view bytes);

// `name` made safe for a terminal: control bytes (C0, DEL and the C1
// controls U+0080 to U+009F), and every byte from 0x80 up when the name is
// not UTF-8, written as \xNN.
std::string terminal_text(std::string_view name);
