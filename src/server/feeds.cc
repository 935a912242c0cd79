/*
 * Turns lines of hsb or csv feeds into "<hex> <name>" signature lines. read strips a trailing CR
 * and dispatches on the format. read_hsb splits on colons; read_csv first looks for a header
 * naming the digest column, keeping the column positions in the reader, then splits each row with
 * csv_fields. Both paths check the digest with sha256_of and clean the name with threat_name
 * before signature_line joins them. finish refuses a CSV that never showed its header.
 */
#include "server/feeds.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr std::size_t kNameMax = 127;  // what the agent keeps of a threat name
constexpr char kDefaultName[] = "Generic.Malware";

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The digest as a signature line wants it, or nullopt with why not.
std::optional<std::string> sha256_of(std::string_view text, std::string* why) {
  // Digits are lowered so that the same digest always gives the same line.
  if (text.size() == 64 && all_hex(text)) {
    std::string hex(text);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
  }
  // Only the length tells MD5 (32 digits) and SHA-1 (40) apart; any other length, and any text
  // that is not hex, gets the generic reason.
  if (all_hex(text) && text.size() == 32) {
    *why = "an MD5 digest: only SHA-256 digests are used";
  } else if (all_hex(text) && text.size() == 40) {
    *why = "a SHA-1 digest: only SHA-256 digests are used";
  } else {
    *why = "not a SHA-256 digest (64 hex digits)";
  }
  return std::nullopt;
}

// CR is stripped only at the end, where a CRLF line ending leaves it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A name the signature file reads back as it was written: printable ASCII,
// not starting with a character the reader skips, within its length.
std::string threat_name(std::string_view raw) {
  raw = trim(raw);
  std::string out;
  for (unsigned char c : raw) {
    // The cap counts output characters, so a 300-character name keeps its first 127.
    if (out.size() == kNameMax) break;
    // Dropped only while nothing is kept yet: "::Foo" gives "Foo", but "A:B" keeps its colon.
    if (out.empty() && (c == ':' || c == '=' || c == ' ')) continue;  // the reader skips them
    // Tabs, control bytes and bytes from 0x7f up each become one '_'.
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '_';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // Only these two exact spellings; "N/a" is kept as a name.
  if (out.empty() || out == "n/a" || out == "N/A") return kDefaultName;
  return out;
}

std::string signature_line(const std::string& hex, std::string_view name) { return hex + " " + threat_name(name); }

}  // namespace

std::optional<FeedFormat> feed_format_from(std::string_view name) {
  if (name == "hsb") return FeedFormat::hsb;
  if (name == "csv") return FeedFormat::csv;
  return std::nullopt;
}

bool csv_fields(std::string_view line, std::vector<std::string>* out, std::string* why) {
  out->clear();
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string field;
    // A quoted field runs to the next lone quote; a doubled quote inside adds one quote and skips
    // both.
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) {
          *why = "a quote is left open";
          return false;
        }
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      // Only blanks and a CR may stand between a closing quote and the comma.
      if (i < line.size() && line[i] != ',') {
        *why = "text after a closing quote";
        return false;
      }
    } else {
      // An unquoted field runs to the next comma or the end (find's npos is capped to the size)
      // and is trimmed.
      const std::size_t end = std::min(line.find(',', i), line.size());
      field = std::string(trim(line.substr(i, end - i)));
      i = end;
    }
    out->push_back(std::move(field));
    // A trailing comma leads to one more pass and an empty field, so "a," gives two fields.
    if (i >= line.size()) return true;
    ++i;  // the comma
  }
}

FeedReader::Line FeedReader::read(std::string_view line, std::string* out, std::string* why) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return format_ == FeedFormat::hsb ? read_hsb(line, out, why) : read_csv(line, out, why);
}

FeedReader::Line FeedReader::read_hsb(std::string_view line, std::string* out, std::string* why) {
  const std::string_view text = trim(line);
  if (text.empty() || text.front() == '#') return Line::skipped;
  std::vector<std::string_view> f;
  // Splits on every colon: a fourth field (FLEVEL) is accepted and ignored, and a fifth refuses
  // the line.
  for (std::size_t at = 0;;) {
    const std::size_t colon = text.find(':', at);
    f.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (f.size() < 3 || f.size() > 4) {
    *why = "not HASH:SIZE:NAME";
    return Line::refused;
  }
  const std::optional<std::string> hex = sha256_of(f[0], why);
  if (!hex) return Line::refused;
  const std::string_view size = f[1];
  // The size must be "*" or a non-empty run of digits.
  if (size != "*" && (size.empty() || !std::all_of(size.begin(), size.end(), [](unsigned char c) {
                        return std::isdigit(c) != 0;
                      }))) {
    *why = "the size is neither a number nor *";
    return Line::refused;
  }
  // A name of blanks only is refused here, whereas in csv an empty name becomes the default.
  if (trim(f[2]).empty()) {
    *why = "no name";
    return Line::refused;
  }
  *out = signature_line(*hex, f[2]);
  return Line::signature;
}

FeedReader::Line FeedReader::read_csv(std::string_view line, std::string* out, std::string* why) {
  std::string_view text = trim(line);
  if (text.empty()) return Line::skipped;
  const bool comment = text.front() == '#';
  // Header search: each line is tried as a header until one names a digest column.
  if (sha256_column_ < 0) {
    // Before the header, nothing but comments.
    if (comment) text = trim(text.substr(1));
    std::vector<std::string> cols;
    std::string w;
    // w takes the reason here so that a comment that fails to parse is skipped without setting
    // why.
    if (!csv_fields(text, &cols, &w)) {
      if (comment) return Line::skipped;
      *why = "no header naming a sha256_hash column before the first row";
      return Line::refused;
    }
    // name_rank keeps the earliest entry of kNames: "signature" wins over "name" whatever the
    // column order. If several digest columns are named, the last one wins.
    int sha = -1, name = -1, name_rank = 99;
    static constexpr std::string_view kNames[] = {"signature", "name", "threat", "malware"};
    for (std::size_t i = 0; i < cols.size(); ++i) {
      std::string c = cols[i];
      for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (c == "sha256_hash" || c == "sha256") sha = static_cast<int>(i);
      for (int r = 0; r < static_cast<int>(std::size(kNames)); ++r) {
        if (c == kNames[r] && r < name_rank) {
          name = static_cast<int>(i);
          name_rank = r;
        }
      }
    }
    // A row without a digest column refuses the line; comments let the search go on.
    if (sha < 0) {
      if (comment) return Line::skipped;
      *why = "no header naming a sha256_hash column before the first row";
      return Line::refused;
    }
    sha256_column_ = sha;
    name_column_ = name;
    return Line::skipped;
  }
  if (comment) return Line::skipped;
  std::vector<std::string> cols;
  if (!csv_fields(text, &cols, why)) return Line::refused;
  // Only the digest column must exist; a row too short for the name column gets an empty name,
  // which becomes the default.
  if (static_cast<int>(cols.size()) <= sha256_column_) {
    *why = "fewer columns than the header";
    return Line::refused;
  }
  const std::optional<std::string> hex = sha256_of(cols[static_cast<std::size_t>(sha256_column_)], why);
  if (!hex) return Line::refused;
  const std::string name =
      name_column_ >= 0 && static_cast<int>(cols.size()) > name_column_ ? cols[static_cast<std::size_t>(name_column_)]
                                                                         : std::string();
  *out = signature_line(*hex, name);
  return Line::signature;
}

bool FeedReader::finish(std::string* why) const {
  // hsb has no header, so only csv can fail here.
  if (format_ == FeedFormat::csv && sha256_column_ < 0) {
    *why = "no header naming a sha256_hash column";
    return false;
  }
  return true;
}
