/*
 * Turns run-time text into escaped page text. html_append escapes each special byte and replaces
 * each control byte or bad UTF-8 sequence. The element builders wrap escaped text and attribute
 * values in tags whose names are compile-time constants. url_query and csv_cell prepare a value
 * for a query string or for a CSV cell.
 */
#include "server/html.h"

#include "core/utf8.h"

namespace {

// U+FFFD as UTF-8 bytes, written once per control byte and once per invalid sequence.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

void html_append(std::string& out, std::string_view text) {
  // The index advances inside each branch: by one for escaped or control bytes, by utf8_step's
  // length otherwise.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&quot;";
        ++i;
        continue;
      case '\'':
        out += "&#39;";
        ++i;
        continue;
      default:
        break;
    }
    // Tab and line feed pass; each other byte below 0x20, and DEL, becomes one U+FFFD.
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      out += kReplacement;
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(text.substr(i));
    if (!step.valid) {
      out += kReplacement;
      // Skipping step.len bytes gives one replacement per invalid sequence; the length must be at
      // least one for the loop to advance.
      i += step.len;
      continue;
    }
    out.append(text.substr(i, step.len));
    i += step.len;
  }
}

std::string html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  html_append(out, text);
  return out;
}

std::string url_query(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Example: a space, 0x20, gives high nibble 2 and low nibble 0, so "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string csv_cell(std::string_view text) {
  std::string cell;
  // Example: "=SUM(A1)" becomes "'=SUM(A1)"; the prefix is added before the check for quoting.
  if (!text.empty() &&
      (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' || text[0] == '\r'))
    cell += '\'';
  cell.append(text);
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (char c : cell) {
    // Each quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void append_attrs(std::string& out, std::initializer_list<Attr> attrs) {
  for (const Attr& a : attrs) {
    // A skipped attribute writes nothing, not even its leading space.
    if (a.kind_ == Attr::Kind::skipped) continue;
    out += ' ';
    out += a.name_.c_str();
    if (a.kind_ == Attr::Kind::flag) continue;
    out += "=\"";
    html_append(out, a.value_);
    out += '"';
  }
}

Html tag(Name name, std::initializer_list<Attr> attrs, const Html& children) {
  // Children are already escaped Html, so they are appended as they are.
  Html h = void_tag(name, attrs);
  h.s_ += children.s_;
  h.s_ += "</";
  h.s_ += name.c_str();
  h.s_ += '>';
  return h;
}

Html void_tag(Name name, std::initializer_list<Attr> attrs) {
  Html h;
  h.s_ += '<';
  h.s_ += name.c_str();
  append_attrs(h.s_, attrs);
  h.s_ += '>';
  return h;
}

Html path_text(std::string_view path) {
  Html h;
  // Example: "a/b/c" gives a/<wbr>b/<wbr>c; the loop writes each segment before a slash, and the
  // line after it writes the last.
  for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos; path.remove_prefix(slash + 1)) {
    html_append(h.s_, path.substr(0, slash));
    h.s_ += "/<wbr>";
  }
  html_append(h.s_, path);
  return h;
}

Html anchor(const std::string& href, const Html& text) { return tag("a", {{"href", href}}, text); }

Html option(const std::string& value, const std::string& label, const std::string& current) {
  return tag("option", {{"value", value}, Attr::flag("selected", value == current)}, label);
}

Html select_list(const std::string& name, const Html& options) { return tag("select", {{"name", name}}, options); }

Html hidden(const std::string& name, const std::string& value) {
  return void_tag("input", {{"type", "hidden"}, {"name", name}, {"value", value}});
}

Html badge(const std::string& tone, const Html& text) { return tag("span", {{"class", "badge " + tone}}, text); }
