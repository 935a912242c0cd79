// Unpacking an engine package, a gzip-compressed tar archive from outside,
// safely: bounded in bytes, members and time, kept below the directory it
// is unpacked into, and removed again without following a link. Both the
// agent (cloud/update_install.h) and the management server before it
// publishes a package (server/publish.h) unpack with these steps, so that a
// package the server takes is one the agent takes too.
//
// Threads: no state of its own; the tools it runs belong to the calling
// thread (core/process.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

// Limits of an unpacking. The package is unpacked by tar fed through this
// process, which stops it past PACKAGE_UNPACK_MAX_ENTRIES members or past the
// given bytes of tar stream; both tar and the trial run of the new
// executable are killed whole at their time limits.
inline constexpr std::uint64_t PACKAGE_UNPACK_MAX_ENTRIES = 10000;
inline constexpr std::uint64_t PACKAGE_UNPACK_CAP = std::uint64_t{1} << 30;    // default's ceiling: 1 GiB
inline constexpr std::uint64_t PACKAGE_UNPACK_FLOOR = std::uint64_t{1} << 20;  // default's floor: 1 MiB
inline constexpr int PACKAGE_TAR_TIMEOUT_MS = 300 * 1000;
inline constexpr int PACKAGE_VERSION_TIMEOUT_MS = 5 * 1000;

// Bytes of tar stream a package of `package_size` bytes may unpack to when
// nothing else is set: four times the package, at least
// PACKAGE_UNPACK_FLOOR and at most PACKAGE_UNPACK_CAP.
std::uint64_t package_default_unpack_limit(std::uint64_t package_size);

// Unpacks the gzip-compressed tar archive open as `pkg_fd` into the
// directory open as `dir_fd`, within `max_bytes` of tar stream,
// PACKAGE_UNPACK_MAX_ENTRIES members and PACKAGE_TAR_TIMEOUT_MS, giving up
// as soon as `stop` (when given) turns true. true on success; on failure
// `why` (when not null) gets the limit that was met, or "" for any other
// failure.
bool package_unpack(int pkg_fd, int dir_fd, std::uint64_t max_bytes, std::string* why,
                    const std::function<bool()>& stop = {});

// Removes everything below the directory open as `top_fd`, never following
// a link and with one descriptor open at a time however deep the tree. 0,
// or -1 when something could not be removed.
int package_remove_contents(int top_fd);

// Removes everything below the directory open as `top_fd` and then the
// directory itself, if `path` still names it. 0, or -1 when something
// stayed.
int package_remove_tree(const std::string& path, int top_fd);

// True for a regular file with an execute bit.
bool package_executable_file(const struct stat& st);

// The path below the directory open as `root` of the executable the agent
// installs from an unpacked package, "" when there is none: the first
// regular file with an execute bit under one of the agent's program names,
// taken breadth first (a shallower file wins), entries of a directory in
// byte order of their names; links are never followed.
std::string package_find_engine(int root);

// True when the program at `path` answers `--version` with status 0 within
// PACKAGE_VERSION_TIMEOUT_MS, run contained (core/process.h) with
// `probe_base` as its HLV_BASE, so that its start-up touches none of the
// agent's own files; stopped early when `stop` turns true.
bool package_answers_version(const std::string& path, const std::string& probe_base,
                             const std::function<bool()>& stop = {});
