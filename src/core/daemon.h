// The daemon: start, the main loop with its periodic jobs, stop and restart.
#pragma once

#include <csignal>

extern volatile std::sig_atomic_t g_running;

void on_signal(int signo);
// 0 after a stop, 1 when inotify is unavailable; does not return on restart.
int run_daemon();
