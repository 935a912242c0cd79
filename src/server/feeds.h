// Hash feeds that administrators already keep, turned into signature lines
// ("<sha256-hex> <threat name>", the agent's signature file format) for
// publish-sigs:
// - hsb: "HASH:SIZE:NAME" with an optional ":FLEVEL" after, SIZE a number
//   or "*"; "#" comments and blank lines skipped.
// - csv: a header naming a `sha256_hash` column and a name column
//   (`signature`, else `name`, `threat` or `malware`), then one row a
//   line; the header may stand in a "#" comment, as in the exports of
//   malware sample sites, and every other "#" line is skipped. Fields are
//   separated by commas (blanks after a comma are dropped) and may be
//   quoted, "" standing for a quote inside.
//
// A digest must be SHA-256 (64 hex digits); MD5 and SHA-1 lines are refused
// by name. A threat name keeps printable ASCII (every other byte becomes
// '_'), is cut to the 127 characters the agent keeps, and "n/a" or an empty
// name becomes "Generic.Malware".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class FeedFormat { hsb, csv };
std::optional<FeedFormat> feed_format_from(std::string_view name);

// Reads a feed one line at a time (each without its line end).
class FeedReader {
 public:
  enum class Line { signature, skipped, refused };

  explicit FeedReader(FeedFormat format) : format_(format) {}
  // A signature line into `out`, a line that holds none (a comment, a blank
  // line, the header), or a refusal with the reason in `why`.
  Line read(std::string_view line, std::string* out, std::string* why);
  // After the last line: false with `why` when the feed as a whole is not
  // of its format (a CSV without its header).
  bool finish(std::string* why) const;

 private:
  Line read_hsb(std::string_view line, std::string* out, std::string* why);
  Line read_csv(std::string_view line, std::string* out, std::string* why);

  FeedFormat format_;
  int sha256_column_ = -1;  // csv: where the columns stand, once the header was read
  int name_column_ = -1;
};

// The CSV fields of one line. False (with `why`) for a quote left open or
// text after a closing quote.
bool csv_fields(std::string_view line, std::vector<std::string>* out, std::string* why);
