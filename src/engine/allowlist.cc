/*
 * Keeps the allow-list file's digests in memory and writes new lines to the file or takes them out
 * again. Lookups run under one mutex and read the file again when its stamp moves, so edits made
 * by another process are seen. Lookups also check a second, server-supplied list. Writers hold the
 * data directory's lock and read, edit and atomically replace the whole file; they never touch the
 * memory copy, and the next lookup picks up the new stamp.
 */
#include "engine/allowlist.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/agent.h"
#include "core/hex.h"
#include "engine/signatures_internal.h"

namespace {

// Guards every global below; allow_stamp alone reads nothing under it.
std::mutex g_mu;
std::vector<Sha256Digest> g_sorted;  // the listed digests, sorted, for look-ups
int g_count = 0;
FileStamp g_stamp;             // of the file as last read
bool g_loaded = false;
// When set, the next allow_contains reads the file again even if its stamp is unchanged.
bool g_racy = false;           // read under a stamp that may not show the next change
std::vector<Sha256Digest> g_fleet_digests;  // the server's, sorted, unique

// Reads the file and replaces the list; the caller holds g_mu.
void load_locked() {
  // Taken before the stamp and the read, so that stamp_settled judges the stamp against a time no
  // later than the read.
  const std::int64_t taken = wall_clock_ns();
  const FileStamp before = path_stamp(agent_paths().allow.c_str());
  std::string text;
  g_sorted.clear();
  // A failed read, including a missing file or one over ALLOW_FILE_MAX, leaves the list empty
  // rather than keeping the old one.
  if (read_small_file(agent_paths().allow.c_str(), ALLOW_FILE_MAX, text) == 0) g_sorted = allow_parse(text);
  // Counts parsed entries, duplicates included.
  g_count = static_cast<int>(g_sorted.size());
  // allow_contains relies on this order for its binary search.
  std::sort(g_sorted.begin(), g_sorted.end());
  // The stamp taken before the read: a change during it is seen next time.
  g_stamp = before;
  g_racy = !stamp_settled(before, taken);
  g_loaded = true;
}

// Builds the exact line allow_remove later searches for, so both must clean the note the same way:
// "a\nb" becomes "a b", and an empty note becomes "allowed" because allow_parse drops a digest
// with no note.
std::string allow_line(const char* hex, std::string_view note) {
  // Callers check the digest with is_lower_hex64 first, so 64 bytes are there to copy.
  std::string line = std::string(hex, 64) + ' ';
  std::string clean(note.substr(0, SIG_NAME_MAX));
  for (char& c : clean) {
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
  line += clean.empty() ? std::string("allowed") : clean;
  line += '\n';
  return line;
}

// Stops at the first byte hex_digit_value rejects; the terminator check then demands exactly 64
// digits, all lower-case.
bool is_lower_hex64(const char* hex) {
  for (int i = 0; i < 64; ++i) {
    if (hex_digit_value(hex[i]) < 0 || (hex[i] >= 'A' && hex[i] <= 'F')) return false;
  }
  return hex[64] == '\0';
}

}  // namespace

// Lines sig_parse_line rejects are dropped silently; nothing is deduplicated here.
std::vector<Sha256Digest> allow_parse(std::string_view text) {
  std::vector<Sha256Digest> out;
  sig_split_pieces(text, true, [&out](std::string_view piece) {
    SigLine line;
    if (!sig_parse_line(piece, &line)) return;
    Sha256Digest d;
    std::memcpy(d.data(), line.digest, d.size());
    out.push_back(d);
  });
  return out;
}

void allow_load() {
  std::lock_guard<std::mutex> lock(g_mu);
  load_locked();
}

bool allow_contains(const unsigned char digest[32]) {
  std::lock_guard<std::mutex> lock(g_mu);
  // The reload runs under the lock, so concurrent lookups wait for it instead of seeing a
  // half-built list.
  if (!g_loaded || g_racy || path_stamp(agent_paths().allow.c_str()) != g_stamp) load_locked();
  Sha256Digest d;
  std::memcpy(d.data(), digest, d.size());
  // Either list allows, so the server cannot take back an entry listed in the file.
  return std::binary_search(g_sorted.begin(), g_sorted.end(), d) ||
         std::binary_search(g_fleet_digests.begin(), g_fleet_digests.end(), d);
}

void allow_set_fleet(std::vector<Sha256Digest> digests) {
  // Sorted and deduplicated before the lock is taken, so lookups wait only for the move.
  std::sort(digests.begin(), digests.end());
  digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
  std::lock_guard<std::mutex> lock(g_mu);
  g_fleet_digests = std::move(digests);
}

std::vector<Sha256Digest> allow_fleet() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_fleet_digests;
}

int allow_count() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Loads once only: later changes to the file show here after a lookup or allow_load reads it
  // again.
  if (!g_loaded) load_locked();
  return g_count;
}

FileStamp allow_stamp() { return path_stamp(agent_paths().allow.c_str()); }

int allow_add(const char* hex, std::string_view note) {
  // Checked before locking, so malformed input never blocks on or takes the directory lock.
  if (!is_lower_hex64(hex)) return -EINVAL;
  DirLock lock(agent_paths().data.c_str());
  if (!lock.held()) return -ENOLCK;
  std::string text;
  int rc = read_small_file(agent_paths().allow.c_str(), ALLOW_FILE_MAX, text);
  // A missing file counts as empty, so the first add creates it.
  if (rc != 0 && rc != -ENOENT) return rc;
  Sha256Digest want;
  for (int i = 0; i < 32; ++i) {
    // Two hex digits per byte: "ab" gives 0xab.
    want[i] = static_cast<unsigned char>(hex_digit_value(hex[2 * i]) << 4 | hex_digit_value(hex[2 * i + 1]));
  }
  for (const Sha256Digest& d : allow_parse(text)) {
    // Compared after parsing, so the same digest listed in upper case or with another note also
    // counts as present.
    if (d == want) return 0;
  }
  // Without this, a final line lacking its line feed would run into the new one.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += allow_line(hex, note);
  rc = atomic_replace(agent_paths().allow.c_str(), text, 0600, false);
  return rc == 0 ? 1 : rc;
}

int allow_remove(const char* hex, std::string_view note) {
  if (!is_lower_hex64(hex)) return -EINVAL;
  DirLock lock(agent_paths().data.c_str());
  if (!lock.held()) return -ENOLCK;
  std::string text;
  // Unlike allow_add, any read failure, a missing file included, is returned as is.
  if (int rc = read_small_file(agent_paths().allow.c_str(), ALLOW_FILE_MAX, text); rc != 0) return rc;
  const std::string line = allow_line(hex, note);
  // The last match goes first, so of two identical lines only the later one is taken out.
  std::size_t at = text.rfind(line);
  // Only a whole line counts.
  while (at != std::string::npos && at != 0 && text[at - 1] != '\n') {
    at = text.rfind(line, at - 1);
  }
  // Nothing to remove returns the same 0 as a removal.
  if (at == std::string::npos) return 0;
  text.erase(at, line.size());
  // Nothing left: as if no line had ever been added.
  if (text.empty()) return ::unlink(agent_paths().allow.c_str()) == 0 ? 0 : -errno;
  return atomic_replace(agent_paths().allow.c_str(), text, 0600, false);
}
