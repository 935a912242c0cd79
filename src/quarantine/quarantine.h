// The quarantine store: numbered payloads with ".meta" files in g_quarDir.
//
// An entry is whole or absent. A file on the store's own file system is
// moved by a rename; one on another is copied (holes kept, at most the size
// that was scanned) to a temporary name in the store and flushed. Its
// metadata is written the same way, and both are renamed to their numbered
// names under the store's lock (a flock on the directory), after which the
// directory is flushed and only then the original of a copy removed. A
// process killed at any point leaves the file in place or a whole entry; its
// temporary files, and metadata whose payload never arrived, are swept by the
// next quarantine.
//
// Threads: quarantine_file may run on several threads at once; the work on
// the store (numbering, the sweep, the copy, the renames) is done under the
// store's lock, which every opening takes for itself. The list, restore and
// delete commands take the same lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent.h"
#include "engine/scanner.h"

// Highest entry number this process handed out (0 until the first
// quarantine); numbering goes on from it or from the highest number in the
// store, whichever is higher.
extern std::atomic<long> g_quarSeq;

// Bytes the store may hold; 0 means 10 % of the file system it lies on. Set
// at start-up from the quarantine_max_mb setting.
extern std::atomic<std::uint64_t> g_quarBudget;

// Share of its file system that a copy into the store always leaves free.
inline constexpr unsigned QUARANTINE_MIN_FREE_PERCENT = 5;
// Share of its file system the store may hold when no budget is set.
inline constexpr unsigned QUARANTINE_DEFAULT_BUDGET_PERCENT = 10;

enum class QuarantineAction {
  moved,     // the entry holds the file; it is gone from its place
  failed,    // the file stays where it was
  no_space,  // refused: the copy would pass the store's budget or the free-space floor; the file stays
};

struct QuarantineResult {
  QuarantineAction action = QuarantineAction::failed;
  long entry = -1;  // the entry number, when moved
  int error = 0;    // errno of a failure or refusal
};

// "quarantined", "quarantine failed" or "quarantine refused: no space".
const char* quarantine_action_text(QuarantineAction action);

// Moves the file at `path` that the scanner examined (verdict.id, when
// valid) into quarantine, with verdict.threat as its threat. What enters the
// store is what a scan found: a copy takes at most verdict.size bytes, a file
// that grew past them is scanned again first, and content that changed since
// its scan must still be detected, or the file stays. No link is followed on
// the way to the file, and no existing entry of any process is replaced.
// Logs "quarantine: <path> -> #<n> (<threat>)" or why it could not.
QuarantineResult quarantine_file(const char* path, const Verdict& verdict);

// The values of a ".meta" text as written (escaped), each cut at its first
// CR or LF; absent when no line of that kind was present (the last line of a
// kind wins). Pure: no I/O, any bytes accepted.
struct QuarantineMeta {
  std::optional<std::string> original_path;
  std::optional<std::string> date;
  std::optional<std::string> threat;
  // Written since entries are made whole; older entries lack them.
  std::optional<std::string> size;    // decimal bytes of the payload
  std::optional<std::string> sha256;  // hex digest of the payload
  std::optional<std::string> mode;    // octal permission bits of the original file
  std::optional<std::string> uid;
  std::optional<std::string> gid;
  std::optional<std::string> atime;   // "<seconds>.<nanoseconds>"
  std::optional<std::string> mtime;
};
QuarantineMeta quarantine_meta_parse(std::string_view text);

// One entry as the list shows it: the name of its metadata file and what
// that file holds.
struct ListedEntry {
  std::string meta_name;  // "<id>.meta"
  QuarantineMeta meta;
};

// The whole entries of the store, in directory order, under the store's
// lock; nothing when the store cannot be read. An entry whose payload is
// missing or does not have the size its metadata records is left out and
// logged as a warning; entries of older agents (without a recorded size) are
// listed as they are.
std::optional<std::vector<ListedEntry>> quarantine_entries();

// Prints the header and one line per entry of quarantine_entries(), values
// as written; "quarantine is empty" when there is no store yet. False, after
// saying on standard error which directory could not be read and why, when
// the store cannot be read.
bool quarantine_list();

// What a restore did.
enum class RestoreOutcome {
  restored,      // the file is back at `path`
  no_metadata,   // no entry of that id with an original path
  no_directory,  // the original directory (`path`) is gone
  failed,        // nothing changed; `reason` says why
  allow_failed,  // the digest could not join the allow-list; nothing changed
};
struct RestoreResult {
  RestoreOutcome outcome = RestoreOutcome::no_metadata;
  std::string path;    // original path (restored, failed), original directory (no_directory); as written
  std::string reason;  // failed, allow_failed: why
  std::string sha256;  // the payload's digest, once it was read
  bool allowed = false;  // restored, and its digest is on the allow-list
};

// Moves entry `id` (decimal digits only) back to its original path, never
// replacing a file there and never through a link, with the mode, owner and
// times it had; refuses a payload that no longer matches its recorded size
// and digest. With `allow`, the payload's digest joins the allow-list once
// every check has passed, just before the move (taken out again when the
// move fails; a digest listed already stays). Prints nothing.
RestoreResult quarantine_restore_entry(const char* id, bool allow);

// The line a restore prints: "restored to ..." ("allowed <digest>; restored
// to ..." with the allow-list step), "no metadata for id ...", "original
// directory ... no longer exists — cannot restore", "restore failed: ..." or
// "allow failed: ...", with its newline.
std::string quarantine_restore_message(const char* id, const RestoreResult& result);

// quarantine_restore_entry without the allow-list step, printing its message.
void quarantine_restore(const char* id);

// Restores entry `id` as quarantine_restore does, with every rule of it, and
// adds the digest of its content to the allow-list first (taken out again
// when the move fails); prints "allowed <digest>; restored to <path>", or
// the refusal of the restore (then nothing changed).
void quarantine_allow(const char* id);

// Removes entry `id` (decimal digits only) and its metadata; prints the outcome.
void quarantine_delete(const char* id);

// Metadata values keep to one line: control bytes and the backslash are
// written as \xNN (lower-case hex); every other byte stands as it is.
std::string quarantine_meta_escape(std::string_view value);

// Undoes quarantine_meta_escape. A backslash not followed by "x" and two hex
// digits is kept as it stands.
std::string quarantine_meta_decode(std::string_view value);
