// Whose files the data directory holds.
//
// The service runs as the user that owns the data directory (the package
// makes it ruvuvaro-server). An administrator runs the commands as root
// against the same directory; if root made the database, its -wal and -shm
// files, the published updates or the signing key there, the service could
// no longer use them. So a command run by root on a data directory that
// belongs to another user first takes that user's identity (its uid, its
// primary group and its supplementary groups, as the service unit gives
// them; the directory's group for a uid without an account) and keeps
// nothing of root's: what it makes is the service's, and root never reads
// or follows what that user could have placed there.
//
// Files the administrator names that the command reads (a signature file,
// an engine package, a --key) are opened before that, with the rights of
// whoever ran the command, so they may stay where only root can read them.
//
// Threads: become_data_dir_owner must run before any thread is started.
#pragma once

#include <string>

#include "core/fileutil.h"

// A file named on the command line, opened read-only (never blocking on a
// FIFO) when the command starts.
struct NamedFile {
  std::string path;  // as given, for messages
  Fd fd;
  int error = 0;  // -errno when it could not be opened
};
NamedFile open_named(const std::string& path);

// When this process runs as root and `dir` exists and belongs to another
// user, takes that user's identity for good. True when done or nothing to
// do; false with the reason in `why`.
bool become_data_dir_owner(const std::string& dir, std::string* why);
