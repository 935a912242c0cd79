// Quarantine operations: moving a detected file into the store
// (quarantine/store.h) and restoring, allowing or deleting an entry.
//
// An entry is whole or absent. A file on the store's own file system is
// moved by a rename; one on another is copied (holes kept, at most the size
// that was scanned) to a temporary name in the store and flushed, and
// published as the store publishes every entry; only then is the original
// of a copy removed. A process killed at any point leaves the file in place
// or a whole entry.
//
// Threads: quarantine_file may run on several threads at once; the work on
// the store (numbering, the sweep, the copy, the renames) is done under the
// store's lock, which every opening takes for itself. Restore and delete
// take the same lock.
#pragma once

#include <string>

#include "core/agent.h"
#include "engine/scanner.h"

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

// Removes entry `id` (decimal digits only) and its metadata. False when
// there is no such entry. `message` gets the line quarantine_delete prints:
// "deleted quarantine entry <id>" or "no quarantine entry <id>".
bool quarantine_delete_entry(const char* id, std::string* message);
// quarantine_delete_entry, printing its line.
void quarantine_delete(const char* id);
