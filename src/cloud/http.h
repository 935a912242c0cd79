// HTTP transport over libcurl's easy interface.
//
// Every transfer has its own easy handle (no connection reuse), speaks only
// HTTP and HTTPS (a transfer begun over https is redirected only to https),
// follows redirects, verifies TLS peers with the library's defaults and is
// bounded in time and size. Nothing here logs; callers report in their words.
// The caller brackets its transfers with http_global_init() and
// http_global_cleanup().
//
// libcurl is loaded by http_global_init ("libcurl.so.4"), not linked: mapping
// it and the libraries it pulls in would cost every process, whether it
// talks to the server or not (a scan, a status), over ten milliseconds and
// some private memory at start.
//
// Threads: transfers may run on several threads at once, each on its own
// handle. http_abort_all() may be called from any thread; it ends every
// transfer in progress within moments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr long HTTP_POST_TIMEOUT_S = 25;       // whole transfer, connection included
inline constexpr long HTTP_DOWNLOAD_TIMEOUT_S = 300;  // whole transfer, connection included
inline constexpr std::size_t HTTP_REPLY_MAX = std::size_t{1} << 20;        // reply kept in memory
inline constexpr std::int64_t HTTP_DOWNLOAD_MAX = std::int64_t{1} << 31;   // download to disk

// Loads libcurl (once per process) and runs its global set-up. False when
// the library cannot be loaded: every transfer then fails, as offline.
bool http_global_init();
// libcurl's global clean-up, after the last transfer; the library stays.
void http_global_cleanup();

// Ends every transfer in progress, and fails every later one, as a transfer
// error. For the end of the process: a stopping daemon need not wait out a
// server that does not answer.
void http_abort_all();
// True once http_abort_all() was called (and not reset).
bool http_aborted();
// Lets transfers run again (tests).
void http_abort_reset();

// What kind of failure ended a transfer, for a caller to say what to do.
enum class HttpFailureKind {
  none,        // the transfer completed (whatever the status)
  aborted,     // given up by http_abort_all()
  refused,     // nothing listens there, or the connection was refused
  resolve,     // the host name could not be resolved
  timeout,     // no answer in time
  tls,         // the TLS handshake failed (plain HTTP on the port, say)
  certificate, // the server's certificate is not trusted
  other,
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::none;
  // In words, from the library and the system: "connection refused",
  // "timed out after 25 s", "TLS: ... wrong version number". Empty for none.
  std::string reason;
};

// Why the last transfer of the calling thread (http_post, http_get,
// http_download) failed; kind none when it completed.
HttpFailure http_last_failure();

// libcurl write callback gathering a reply into the std::string that
// `userdata` points at. Returns the bytes taken, or 0 (which aborts the
// transfer with a write error) when the reply would exceed HTTP_REPLY_MAX or
// memory runs out.
std::size_t curl_write(char* ptr, std::size_t size, std::size_t nmemb, void* userdata);

// POSTs `body` as JSON ("Content-Type: application/json"), 25 s at most.
// On a completed transfer: the whole reply body, whatever the status, with
// the final response code stored through `status` (callers reading it as a C
// text see it end at its first NUL). On a failed transfer: nullopt and 0
// stored through `status`; when no handle could be made, `status` is left.
std::optional<std::string> http_post(const char* url, const char* body, long* status);

// POSTs `body` as JSON to a receiver other than the management server (a
// webhook): the lines of `headers` ("Name: value") added, the connection
// made within `connect_timeout_s` and the whole transfer within `timeout_s`,
// no redirect followed. The reply as http_post gives it.
std::optional<std::string> http_post_to(const char* url, const std::string& body,
                                        const std::vector<std::string>& headers, long connect_timeout_s,
                                        long timeout_s, long* status);

// Hands `message` (header lines, a blank line and the body, lines ending in
// CRLF) to the SMTP relay at `url` (smtp://, with STARTTLS when the relay
// offers it, or smtps://; a user and password in the URL log in), from
// `from` to each of `to`, within `timeout_s`. True once the relay took it;
// else false, with http_last_failure() saying why.
bool smtp_send(const char* url, const std::string& from, const std::vector<std::string>& to,
               const std::string& message, long timeout_s);

// GETs `url` into memory under the same rules as http_post (no header list),
// with the given whole-transfer time-out in seconds.
std::optional<std::string> http_get(const char* url, long timeout_s, long* status);

// GETs `url` into a new file at `path`, 300 s at most. An earlier file at
// `path` is removed first and a link there is never followed. complete when
// the file holds a complete reply with a status from 200 to 299; too_large
// when the reply was (or was announced to be) longer than `max_bytes`, its
// transfer then stopped at once; failed otherwise. No file is left at `path`
// after a failure.
enum class Download { complete, failed, too_large };
Download http_download(const char* url, const char* path, std::int64_t max_bytes = HTTP_DOWNLOAD_MAX);
