// Text for the console's pages. Everything an agent sent (host names,
// paths, threat names, versions) is hostile, and so is whatever a user
// typed: it reaches a page only through html(), which is right both for
// element text and for a quoted attribute value. Values in a URL's query go
// through url_query() first, then html() like any attribute.
#pragma once

#include <string>
#include <string_view>

// `text` with & < > " ' escaped, bytes that are not valid UTF-8 and control
// characters other than tab and line feed replaced by U+FFFD.
std::string html(std::string_view text);
// Appends html(text) to `out` (the pages' builders use this).
void html_append(std::string& out, std::string_view text);
// The same for a file path, with a line-break opportunity (<wbr>) after each
// "/", so that a long path wraps at its slashes.
void html_append_path(std::string& out, std::string_view path);

// `text` percent-encoded for a query component (everything but A-Z a-z 0-9
// - . _ ~).
std::string url_query(std::string_view text);

// A CSV cell: quoted when it holds a comma, quote or line break; a cell that
// a spreadsheet would take for a formula (= + - @ or a tab or carriage
// return first) is led by a single quote.
std::string csv_cell(std::string_view text);
