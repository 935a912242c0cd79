/*
 * Writes and reads the key=value text of a quarantine entry's metadata file. meta_text builds the
 * text from a file's status and its payload's size and digest, escaping the free-text values with
 * quarantine_meta_escape. meta_read_text reads a bounded copy from the store directory, and
 * quarantine_meta_parse splits it into raw values. meta_read_record then keeps only the values of
 * the right form and decodes the path. Times are written and read as seconds, a dot and exactly
 * nine nanosecond digits, a form time_text and parse_time both keep to.
 */
#include "quarantine/metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/fileutil.h"
#include "core/hex.h"

namespace {

// Our own metadata stays under 20 KiB; anything larger was not written by us.
constexpr std::size_t kMetaReadMax = 1 << 20;

// Nanoseconds are padded to nine digits, the width parse_time demands: {3, 4} becomes
// "3.000000004".
std::string time_text(const struct timespec& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%09ld", static_cast<long long>(t.tv_sec), static_cast<long>(t.tv_nsec));
  return buf;
}

std::optional<struct timespec> parse_time(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::size_t dot = v->find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string sec = v->substr(0, dot), nsec = v->substr(dot + 1);
  // A leading minus is allowed for times before the epoch; the 19-character cap below counts it.
  bool neg = sec.starts_with('-');
  if (!meta_all_digits(neg ? sec.substr(1) : sec) || sec.size() > 19 || !meta_all_digits(nsec) || nsec.size() != 9) {
    return std::nullopt;
  }
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(std::strtoll(sec.c_str(), nullptr, 10));
  // With exactly nine digits, leading zeros only pad: "000000004" gives 4.
  t.tv_nsec = std::strtol(nsec.c_str(), nullptr, 10);
  return t;
}

}  // namespace

bool meta_all_digits(std::string_view s) {
  // An empty string does not count as digits, so a line such as "size=" with nothing after it
  // reads as absent.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The three lines older readers know come first.
std::string meta_text(const std::string& path, const char* date, const char* threat, std::uint64_t size,
                      const unsigned char digest[32], const struct stat& st) {
  char mode[16];
  // Only permission and set-id bits are written, in at least four octal digits: 0100755 is written
  // as "0755", 04755 as "4755".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "original_path=" + quarantine_meta_escape(path) + "\ndate=" + quarantine_meta_escape(date) +
         "\nthreat=" + quarantine_meta_escape(threat) + "\nsize=" + std::to_string(size) + "\nsha256=" +
         hex_encode(digest, 32) + "\nmode=" + mode + "\nuid=" + std::to_string(st.st_uid) + "\ngid=" +
         std::to_string(st.st_gid) + "\natime=" + time_text(st.st_atim) + "\nmtime=" + time_text(st.st_mtim) + "\n";
}

bool meta_read_text(int dir, const char* name, std::string& text) {
  // O_NONBLOCK keeps the open from waiting on a FIFO found under this name; fstat then turns away
  // anything but a regular file.
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // One byte past the size shows a file that grew meanwhile; no more is read.
  text.resize(std::min(static_cast<std::size_t>(st.st_size) + 1, kMetaReadMax));
  ssize_t n = read_full(fd.get(), text.data(), text.size());
  if (n < 0) return false;
  // The text shrinks to the bytes actually read, so a file that shrank meanwhile gives only what
  // remained.
  text.resize(static_cast<std::size_t>(n));
  return true;
}

std::optional<std::uint64_t> meta_parse_u64(const std::optional<std::string>& v) {
  // Nineteen digits always fit 64 bits (9999999999999999999 is below 2^64), so strtoull cannot
  // overflow; longer values read as absent.
  if (!v || !meta_all_digits(*v) || v->size() > 19) return std::nullopt;
  return std::strtoull(v->c_str(), nullptr, 10);
}

EntryRecord meta_read_record(int dir, const std::string& meta_name) {
  EntryRecord r;
  std::string text;
  if (!meta_read_text(dir, meta_name.c_str(), text)) return r;
  QuarantineMeta m = quarantine_meta_parse(text);
  if (m.original_path) r.original = quarantine_meta_decode(*m.original_path);
  if (m.threat) r.threat = *m.threat;
  // Decoding can turn "\x00" into a NUL; everything from the first NUL is dropped, and then the
  // path is cut to the limit.
  r.original = r.original.substr(0, r.original.find('\0'));
  r.original.resize(std::min(r.original.size(), QUARANTINE_ORIGINAL_PATH_MAX));
  // Any size line marks the whole format, even one whose value then fails meta_parse_u64.
  r.whole_format = m.size.has_value();
  r.size = meta_parse_u64(m.size);
  if (m.sha256 && m.sha256->size() == 64 &&
      m.sha256->find_first_not_of("0123456789abcdef") == std::string::npos) {
    r.sha256 = m.sha256;
  }
  if (m.mode && m.mode->size() <= 6 && m.mode->find_first_not_of("01234567") == std::string::npos &&
      !m.mode->empty()) {
    // At most six octal digits, masked to permission and set-id bits: "0755" gives 0755, and
    // "100755" also gives 0755.
    r.mode = static_cast<mode_t>(std::strtoul(m.mode->c_str(), nullptr, 8) & 07777);
  }
  // Owners that do not fit 32 bits are dropped, not cut down.
  if (auto u = meta_parse_u64(m.uid); u && *u <= UINT32_MAX) r.uid = static_cast<uid_t>(*u);
  if (auto g = meta_parse_u64(m.gid); g && *g <= UINT32_MAX) r.gid = static_cast<gid_t>(*g);
  r.atime = parse_time(m.atime);
  r.mtime = parse_time(m.mtime);
  return r;
}

QuarantineMeta quarantine_meta_parse(std::string_view text) {
  QuarantineMeta m;
  struct Field {
    std::string_view prefix;
    // Points at the member of QuarantineMeta that a matching line fills.
    std::optional<std::string> QuarantineMeta::*member;
  };
  static constexpr Field kFields[] = {
      {"original_path=", &QuarantineMeta::original_path},
      {"date=", &QuarantineMeta::date},
      {"threat=", &QuarantineMeta::threat},
      {"size=", &QuarantineMeta::size},
      {"sha256=", &QuarantineMeta::sha256},
      {"mode=", &QuarantineMeta::mode},
      {"uid=", &QuarantineMeta::uid},
      {"gid=", &QuarantineMeta::gid},
      {"atime=", &QuarantineMeta::atime},
      {"mtime=", &QuarantineMeta::mtime},
  };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A final line without a newline is still read; text then becomes empty and the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    for (const Field& f : kFields) {
      // Prefixes match exactly and only at the start of a line, so " original_path=" or "DATE="
      // fill nothing.
      if (!line.starts_with(f.prefix)) continue;
      std::string_view v = line.substr(f.prefix.size());
      // Each match overwrites, so the last line of a kind wins; "T\rjunk" keeps "T".
      m.*(f.member) = std::string(v.substr(0, v.find('\r')));
      break;
    }
  }
  return m;
}

std::string quarantine_meta_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // The backslash is escaped too, so a literal "\x0a" in a path is written "\x5cx0a" and decodes
    // back unchanged.
    if (u < 0x20 || u == 0x7f || c == '\\') {
      char hex[5];
      // Four characters and the terminating NUL fill hex exactly: byte 0x0a becomes "\x0a".
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string quarantine_meta_decode(std::string_view value) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The check i + 3 < size makes sure both hex digits exist: "\x4" has too few and is copied as
    // it stands.
    if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x' && hex(value[i + 2]) >= 0 &&
        hex(value[i + 3]) >= 0) {
      out += static_cast<char>(hex(value[i + 2]) * 16 + hex(value[i + 3]));
      // Together with the loop's ++i this moves past all four characters of "\x41", which yields
      // 'A'.
      i += 3;
    } else {
      out += value[i];
    }
  }
  return out;
}
