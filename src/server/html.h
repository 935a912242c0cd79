// Text for the console's pages. Everything an agent sent (host names,
// paths, threat names, versions) is hostile, and so is whatever a user
// typed. A page is an Html, and text becomes Html only escaped: markup
// comes from the program's own string literals ("<p>"_markup) and from the
// element builders below, which escape every attribute value and child
// text they are given. Element and attribute names are literals too: all
// three are checked when the program is compiled (consteval), so a value
// read at run time cannot be passed as one. Values in a URL's query go
// through url_query() first, then into an attribute like any other value.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

// `text` with & < > " ' escaped, bytes that are not valid UTF-8 and control
// characters other than tab and line feed replaced by U+FFFD: right both
// for element text and for a quoted attribute value.
std::string html(std::string_view text);
// Appends html(text) to `out`.
void html_append(std::string& out, std::string_view text);

// `text` percent-encoded for a query component (everything but A-Z a-z 0-9
// - . _ ~).
std::string url_query(std::string_view text);

// A CSV cell: quoted when it holds a comma, quote or line break; a cell that
// a spreadsheet would take for a formula (= + - @ or a tab or carriage
// return first) is led by a single quote.
std::string csv_cell(std::string_view text);

class Markup;
consteval Markup operator""_markup(const char* text, std::size_t size);

// Markup written in the program: only a string literal with the _markup
// suffix makes one, so no value read at run time can become one.
class Markup {
 public:
  std::string_view text() const { return text_; }

 private:
  consteval explicit Markup(std::string_view text) : text_(text) {}
  friend consteval Markup operator""_markup(const char* text, std::size_t size);
  std::string_view text_;
};

consteval Markup operator""_markup(const char* text, std::size_t size) { return Markup({text, size}); }

// The name of an element or an attribute: a constant, like Markup.
class Name {
 public:
  consteval Name(const char* name) : name_(name) {}
  const char* c_str() const { return name_; }

 private:
  const char* name_;
};

class Attr;

// A piece of a page. Made from text it holds the text escaped; from Markup
// it holds the literal as written. Html joined to Html is Html, and a text
// joined to Html is escaped on the way.
class Html {
 public:
  Html() = default;
  Html(std::string_view text) { html_append(s_, text); }
  Html(const std::string& text) : Html(std::string_view(text)) {}
  Html(const char* text) : Html(std::string_view(text)) {}
  Html(Markup m) : s_(m.text()) {}

  const std::string& str() const& { return s_; }
  std::string str() && { return std::move(s_); }
  bool empty() const { return s_.empty(); }

  Html& operator+=(const Html& h) {
    s_ += h.s_;
    return *this;
  }
  friend Html operator+(Html a, const Html& b) { return a += b; }

 private:
  friend Html tag(Name name, std::initializer_list<Attr> attrs, const Html& children);
  friend Html void_tag(Name name, std::initializer_list<Attr> attrs);
  friend Html path_text(std::string_view path);
  std::string s_;
};

// One attribute of an element: a name from the program and a value, which
// the builder escapes. A flag (`selected`, `checked`) is written bare, and
// only when on; a skipped attribute is not written.
class Attr {
 public:
  Attr(Name name, std::string value) : name_(name), value_(std::move(value)) {}
  static Attr flag(Name name, bool on = true) { return Attr(name, on ? Kind::flag : Kind::skipped); }
  // `name`="`value`" when `on`, else nothing.
  static Attr when(bool on, Name name, std::string value) {
    Attr a(name, std::move(value));
    if (!on) a.kind_ = Kind::skipped;
    return a;
  }

 private:
  enum class Kind { value, flag, skipped };
  Attr(Name name, Kind kind) : name_(name), kind_(kind) {}
  friend void append_attrs(std::string& out, std::initializer_list<Attr> attrs);
  Name name_;
  std::string value_;
  Kind kind_ = Kind::value;
};

// <name attrs...>children</name>
Html tag(Name name, std::initializer_list<Attr> attrs, const Html& children);
// <name attrs...> for an element without content (input, meta, link).
Html void_tag(Name name, std::initializer_list<Attr> attrs);
// A file path as text, with a line-break opportunity (<wbr>) after each
// "/", so that a long path wraps at its slashes.
Html path_text(std::string_view path);

// --- Small builders the pages share ---------------------------------------------

// <a href="href">text</a>
Html anchor(const std::string& href, const Html& text);
// <option value="value">label</option>, selected when value is `current`.
Html option(const std::string& value, const std::string& label, const std::string& current);
// <select name="name">options</select>
Html select_list(const std::string& name, const Html& options);
// <input type="hidden" name="name" value="value">
Html hidden(const std::string& name, const std::string& value);
// <span class="badge tone">text</span>
Html badge(const std::string& tone, const Html& text);
