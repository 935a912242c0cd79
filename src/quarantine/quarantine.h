// The quarantine store: numbered payloads with ".meta" files in g_quarDir.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/agent.h"

// Last entry number this process handed out; 0 until the first quarantine,
// which then starts from the highest number found in the directory.
extern long g_quarSeq;

// Moves the file into quarantine. Returns its entry number (1 or more), or -1
// when it could not be moved. With `id`, only that very file is moved.
// No link is followed on the way to the file, and no existing entry of any
// process is ever replaced.
long quarantine_file(const char* path, const char* threat, const FileId* id = nullptr);

// Prints the header and one line per ".meta" entry, in directory order.
void quarantine_list();

// Moves entry `id` (decimal digits only) back to its original path, never
// replacing a file there; prints the outcome.
void quarantine_restore(const char* id);

// Restores entry `id` as quarantine_restore does, with every rule of it, and
// adds the digest of its content to the allow-list first (taken out again
// when the move fails); prints "allowed <digest>; restored to <path>", or
// the refusal of the restore (then nothing changed).
void quarantine_allow(const char* id);

// Removes entry `id` (decimal digits only) and its metadata; prints the outcome.
void quarantine_delete(const char* id);

// The three values of a ".meta" text as written (escaped), each cut at its
// first CR or LF; absent when no line of that kind was present (the last
// line of a kind wins). Pure: no I/O, any bytes accepted.
struct QuarantineMeta {
  std::optional<std::string> original_path;
  std::optional<std::string> date;
  std::optional<std::string> threat;
};
QuarantineMeta quarantine_meta_parse(std::string_view text);

// Metadata values keep to one line: control bytes and the backslash are
// written as \xNN (lower-case hex); every other byte stands as it is.
std::string quarantine_meta_escape(std::string_view value);

// Undoes quarantine_meta_escape. A backslash not followed by "x" and two hex
// digits is kept as it stands.
std::string quarantine_meta_decode(std::string_view value);
