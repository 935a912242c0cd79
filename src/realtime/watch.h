// Realtime monitor: inotify watches over the monitored trees.
//
// Threads: the inotify descriptor, the watch table and everything below are
// owned by one thread (the daemon's event loop); nothing here is safe to
// call from two threads. The scans it starts report to the caller's sink on
// that same thread.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scan_driver.h"

extern int g_inotifyFd;   // -1 until the daemon creates the instance
extern int g_watchCount;  // watches currently held

// Events asked for on every watched directory (0x8F88), placed so that a
// directory swapped for a link is never watched through the link.
inline constexpr std::uint32_t WATCH_EVENTS = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                              IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
inline constexpr std::uint32_t WATCH_MASK = WATCH_EVENTS | IN_ONLYDIR | IN_DONT_FOLLOW;

// Bytes taken by one read of the inotify descriptor: one batch of records.
inline constexpr std::size_t INOTIFY_BATCH_BYTES = 65536;

// Places watches on `path` and every directory below it, without following
// links and without scanning. Directories that cannot be opened or watched
// are passed over; paths longer than 4095 bytes are skipped.
void watch_add_recursive(const char* path);

// Watches every arrival place (arrival_roots() of engine/places.h) and logs
// "realtime monitoring active", also when no watch could be placed. /home,
// each directory in it and /root are watched too, for the directories that
// arrive in them only: a new home, and a Downloads or Desktop made (or
// renamed into place) after the start, is watched at once and the files it
// holds are scanned.
void watch_add_roots();

// Walks every root again and watches each directory not yet watched, also
// below those that are (after the exclusions changed); the watches in place
// stay, so no event is lost meanwhile.
void watch_rewalk_roots();

// Called, while set, with each directory watched for the files that arrive
// in it (never a holder such as /home), open as `dirfd`: the blocking gate
// (realtime/block.h) marks it. Directories watched before it was set are
// not called back; set it before watch_add_roots().
void watch_set_directory_hook(std::function<void(int dirfd)> hook);

// Gives back every watch and discards the events still pending.
void watch_remove_all();

// Takes the monitored roots to be scanned whole, after events were lost.
using RescanFn = std::function<void(std::vector<std::string> roots)>;

// Reads one batch of pending events and handles each of them; the files they
// name (and the files of directories that arrive) are scanned and reported to
// `sink`. Once the sink asks for a stop, the rest of the batch is passed over.
// When the kernel reports lost events, every root is watched again and then
// handed to `rescan`, or, without one, scanned here at once.
void process_inotify(ScanSink& sink, const RescanFn& rescan = {});

// Scans the files announced only by their creation that have been left
// alone for two seconds since (a file named with linkat whose unnamed
// descriptor was closed where no watch sees it). Called every turn of the
// daemon's loop, on the thread that handles the events.
void watch_tick(ScanSink& sink);

// Path held for watch descriptor `wd`, or nullptr when it is not in the table.
const char* watch_path(int wd);

// Watch descriptor held for the directory at `path`, or -1 when none is.
int watch_find(const char* path);

// One event record of a batch; `name` stops at its first NUL.
struct InotifyRecord {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie;
  std::string_view name;
};

// Calls fn(record) for each whole record of a batch read from an inotify
// descriptor, in order, and stops at a record that claims more bytes than the
// batch holds. Returns the number of records handed to fn. The batch may be
// unaligned; nothing outside it is read.
template <typename Fn>
std::size_t inotify_for_each(std::span<const char> batch, Fn&& fn) {
  constexpr std::size_t head = sizeof(inotify_event);
  std::size_t count = 0, off = 0;
  while (batch.size() - off >= head) {
    inotify_event ev;
    std::memcpy(&ev, batch.data() + off, head);
    if (ev.len > batch.size() - off - head) break;
    std::string_view name(batch.data() + off + head, ev.len);
    name = name.substr(0, name.find('\0'));
    fn(InotifyRecord{ev.wd, ev.mask, ev.cookie, name});
    off += head + ev.len;
    ++count;
  }
  return count;
}
