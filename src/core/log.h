// Diagnostics: every log line of the agent goes through log_msg.
//
// Threads: log_msg may be called from any thread at once; each line is
// formatted on the caller's stack and written whole by one write (or one
// syslog call). g_foreground is set before any thread starts.
#pragma once

// Non-zero: log lines go to standard error as "[halvern:LEVEL] message".
// Zero: they go to syslog (opened by start-up for the daemon modes).
extern int g_foreground;

// The tag before each foreground line and the syslog ident: AGENT_NAME unless
// a program of its own (the management server) sets another before logging.
extern const char* g_logTag;

inline constexpr int LOG_LEVEL_ERR = 3;
inline constexpr int LOG_LEVEL_WARN = 4;
inline constexpr int LOG_LEVEL_INFO = 6;

// Formats at most 2047 bytes of message and writes it to the destination
// chosen by g_foreground. Control bytes are written as \xNN so no message can
// forge a second line. Never fails, never allocates.
void log_msg(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes the last line of the process: once it is written, log_msg writes
// nothing more, from any thread (a worker that has not stopped yet says
// nothing after the line that says the process stops).
void log_last(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Bytes written just before each log line on standard error, in the same
// write: a command that keeps a progress line there (app/progress.h) sets
// the bytes that erase it, so no log line runs into it. Null for none (at
// start). Set and cleared by the thread that draws the line.
void log_set_stderr_prefix(const char* prefix);
