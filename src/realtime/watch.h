// Realtime monitor: inotify watches over the monitored trees.
#pragma once

extern int g_inotifyFd;   // -1 until the daemon creates the instance
extern int g_watchCount;  // watches currently held

void watch_add_recursive(const char* path);
void watch_add_roots();
// Reads one batch of pending events and handles each of them.
void process_inotify();
