// Rule sets as the management server publishes them and the agent installs
// them: the rule files (engine/rules.h) as one gzip-compressed tar archive
// whose members are plain file names. The server packs with this module
// (server/publish.h), so what it publishes is what the agent reads.
//
// Threads: no state of its own; an install runs on the one thread of an
// update check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/rules.h"

// Bounds of a rule archive: its own size, the files in it, the bytes of one
// file and of all of them.
inline constexpr std::int64_t RULES_ARCHIVE_MAX_BYTES = std::int64_t{64} << 20;
inline constexpr std::size_t RULES_ARCHIVE_MAX_FILES = 10000;
inline constexpr std::uint64_t RULES_ARCHIVE_MAX_FILE_BYTES = std::uint64_t{16} << 20;
inline constexpr std::uint64_t RULES_ARCHIVE_MAX_TOTAL_BYTES = std::uint64_t{256} << 20;

// The archive of `files` (their names and bytes; each name plain, see
// rules_source_name). False with `why` when one cannot be packed.
bool rules_archive_pack(const std::vector<RuleSource>& files, std::string* out, std::string* why);

// Unpacks the archive open as `fd` (read from its start) into the empty
// directory open as `dir_fd`, each file written with O_EXCL and flushed,
// then the directory flushed. Every member must be a regular file with a
// plain rule file name (no directory part, not hidden, "*.yar" or "*.yara"),
// named once, within the bounds above; the archive must hold one at least.
// False with `why` on the first fault (what was written stays for the
// caller to remove).
bool rules_archive_unpack(int fd, int dir_fd, std::string* why);

// Installs the rule archive open as `fd` as the published rules of
// rules_dir(): unpacked into a fresh directory beside them, compiled with
// the administrator's files, swapped in (rules_publish_candidate) and made
// current; records `version` as rules_version. 0, or -1 with `why` and the
// rules in force left as they were.
int update_install_rules(int fd, std::int64_t version, std::string* why);

// Removes what installs of processes that no longer run left in the rules
// directory.
void rules_update_sweep();
