/*
 * Runs the agent's HTTP, HTTPS and SMTP transfers over libcurl, which is bound through dlopen the
 * first time curl_api() is called and stays loaded for the rest of the process. Each public call
 * makes its own easy handle and sets the options every HTTP transfer shares in set_common_options;
 * mail sets its own. It then hands the handle to perform(), which drives it through a private
 * multi handle so that a wait can be cut short by the abort eventfd. Replies go to memory through
 * curl_write or to a file through write_to_file. Why a transfer failed is kept per thread in
 * t_failure, reset at each set-up and filled by note_failure.
 */
#include "cloud/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "core/dynlib.h"
#include "core/fileutil.h"

namespace {

// The functions of libcurl this transport calls, from the loaded library.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  // These two are plain variadic pointers, so each caller must pass an option's value in the type
  // libcurl expects for it (long for flags and time-outs, a pointer for texts); nothing converts
  // it.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_easy_strerror) easy_strerror;
};

// The library, loaded at the first call (from any thread); null when it
// cannot be. It stays loaded to the end of the process.
const CurlApi* curl_api() {
  // A function-local static is initialised once even when several threads call at the same time,
  // so the library is opened and bound a single time, and a failure is remembered as null for
  // every later call.
  static const CurlApi* const api = []() -> const CurlApi* {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    // Static, so the table outlives the lambda and the returned pointer stays valid for the whole
    // process.
    static CurlApi a;
    // Binding stops at the first symbol not found, and the table is then never handed out, so
    // callers see either a fully bound set or null.
    const bool ok = dynlib_bind(lib, "curl_global_init", a.global_init) &&
                    dynlib_bind(lib, "curl_global_cleanup", a.global_cleanup) &&
                    dynlib_bind(lib, "curl_easy_init", a.easy_init) && dynlib_bind(lib, "curl_easy_cleanup", a.easy_cleanup) &&
                    dynlib_bind(lib, "curl_multi_init", a.multi_init) && dynlib_bind(lib, "curl_multi_cleanup", a.multi_cleanup) &&
                    dynlib_bind(lib, "curl_multi_add_handle", a.multi_add_handle) &&
                    dynlib_bind(lib, "curl_multi_remove_handle", a.multi_remove_handle) &&
                    dynlib_bind(lib, "curl_multi_perform", a.multi_perform) && dynlib_bind(lib, "curl_multi_poll", a.multi_poll) &&
                    dynlib_bind(lib, "curl_multi_info_read", a.multi_info_read) &&
                    dynlib_bind(lib, "curl_easy_setopt", a.easy_setopt) &&
                    dynlib_bind(lib, "curl_easy_getinfo", a.easy_getinfo) &&
                    dynlib_bind(lib, "curl_slist_append", a.slist_append) &&
                    dynlib_bind(lib, "curl_slist_free_all", a.slist_free_all) &&
                    dynlib_bind(lib, "curl_easy_strerror", a.easy_strerror);
    return ok ? &a : nullptr;
  }();
  return api;
}

// These closers dereference curl_api() without a check; a unique_ptr calls its deleter only for a
// non-null object, which only the loaded library can have made.
struct CurlCloser {
  void operator()(CURL* c) const noexcept { curl_api()->easy_cleanup(c); }
};
struct SlistCloser {
  void operator()(curl_slist* l) const noexcept { curl_api()->slist_free_all(l); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlCloser>;
using UniqueSlist = std::unique_ptr<curl_slist, SlistCloser>;

// A new easy handle; null when libcurl is not there or refuses.
UniqueCurl new_handle() {
  const CurlApi* api = curl_api();
  return UniqueCurl(api != nullptr ? api->easy_init() : nullptr);
}

// Set by http_abort_all and cleared by http_abort_reset. perform reads it before a transfer and
// after each wait, and note_failure reads it to tell an abort from a callback's refusal.
std::atomic<bool> g_aborted{false};

// Readable once transfers are aborted, so that every wait of a transfer ends
// at once; -1 when the system gave none (waits then end within a second).
int abort_fd() {
  // Polling does not consume the eventfd counter, so one write in http_abort_all keeps it readable
  // for every transfer on every thread until http_abort_reset reads it.
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

struct MultiCloser {
  void operator()(CURLM* m) const noexcept { curl_api()->multi_cleanup(m); }
};
using UniqueMulti = std::unique_ptr<CURLM, MultiCloser>;

// Runs the prepared transfer to its end, or until transfers are aborted.
CURLcode perform(CURL* c) {
  // When an abort is already in force, the transfer fails before any connection is tried, and
  // note_failure reports it as aborted.
  if (g_aborted) return CURLE_ABORTED_BY_CALLBACK;
  const CurlApi* api = curl_api();
  // A multi handle per transfer, used so that multi_poll can wait on the abort descriptor beside
  // the transfer's own sockets.
  UniqueMulti m(api->multi_init());
  if (!m || api->multi_add_handle(m.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  // Stays the abort code when the loop ends on g_aborted, which note_failure then maps to aborted.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int running = 0;
    if (api->multi_perform(m.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      const CURLMsg* msg = api->multi_info_read(m.get(), &left);
      // With running at zero, the single handle added is finished, so the first message is its
      // result; no message, or another kind, counts as a receive error.
      result = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
      break;
    }
    if (g_aborted) break;
    curl_waitfd extra{abort_fd(), CURL_WAIT_POLLIN, 0};
    // Waits at most 1000 ms. Without an abort descriptor no extra fd is passed, and the flag is
    // then seen at the next turn, within a second.
    api->multi_poll(m.get(), &extra, extra.fd >= 0 ? 1u : 0u, 1000, nullptr);
  }
  // The easy handle leaves the multi handle before that handle is destroyed at return, so the
  // caller can still read its info and clean it up separately.
  api->multi_remove_handle(m.get(), c);
  return result;
}

// The library's words on the calling thread's transfer, and why its last
// one failed.
thread_local char t_errorBuffer[CURL_ERROR_SIZE];
thread_local HttpFailure t_failure;

// Lowers only the first byte, so a library text such as "Could not resolve host: x" fits inside a
// caller's sentence as "could not resolve host: x".
std::string lowercase_first(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Records why the transfer on `c` ended with `code`.
void note_failure(CURL* c, CURLcode code, long timeout_s) {
  HttpFailure f;
  long os_errno = 0;
  // The system error of the last connect attempt; it stays 0 when there is none.
  if (c != nullptr) curl_api()->easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  // The error buffer, filled during this transfer, is more specific than the generic text for the
  // code, so it is preferred when set.
  const std::string detail = t_errorBuffer[0] != '\0' ? std::string(t_errorBuffer)
                                                       : std::string(curl_api()->easy_strerror(code));
  switch (code) {
    case CURLE_OK:
      f.kind = HttpFailureKind::none;
      break;
    // The same code also comes from a callback that refused the transfer; only with the global
    // flag set is it an abort by http_abort_all.
    case CURLE_ABORTED_BY_CALLBACK:
      f.kind = g_aborted ? HttpFailureKind::aborted : HttpFailureKind::other;
      f.reason = g_aborted ? "given up" : lowercase_first(detail);
      break;
    case CURLE_COULDNT_CONNECT:
      f.kind = HttpFailureKind::refused;
      // With errno ECONNREFUSED, strerror's "Connection refused" becomes "connection refused".
      f.reason = os_errno != 0 ? lowercase_first(std::strerror(static_cast<int>(os_errno))) : "could not connect";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      f.kind = HttpFailureKind::resolve;
      f.reason = lowercase_first(detail);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      f.kind = HttpFailureKind::timeout;
      f.reason = "no answer within " + std::to_string(timeout_s) + " s";
      break;
    case CURLE_SSL_CONNECT_ERROR:
      f.kind = HttpFailureKind::tls;
      f.reason = "TLS handshake failed: " + detail;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      f.kind = HttpFailureKind::certificate;
      f.reason = "TLS: " + detail;
      break;
    default:
      f.kind = HttpFailureKind::other;
      f.reason = lowercase_first(detail);
      break;
  }
  t_failure = std::move(f);
}

// No transfer could be begun.
void no_handle() {
  // Tells apart a library that was never loaded from a handle or header list that could not be
  // allocated with the library loaded.
  t_failure = HttpFailure{HttpFailureKind::other,
                          curl_api() == nullptr ? "libcurl (libcurl.so.4) could not be loaded" : "out of memory"};
}

// Settings every transfer shares: only HTTP and HTTPS, never a downgrade
// from https on a redirect, no signals (the time-outs must not use SIGALRM
// in a daemon), whole-transfer time-out, redirects followed, and a size
// bound the library checks against a declared Content-Length up front.
void set_common_options(CURL* c, const char* url, long timeout_s, std::int64_t max_bytes) {
  const bool secure = strncasecmp(url, "https:", 6) == 0;
  curl_api()->easy_setopt(c, CURLOPT_URL, url);
  curl_api()->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A transfer begun over https may be redirected only to https, and one begun over http to
  // either. Every other scheme, file or ftp among them, is refused both for the first request and
  // for any redirect.
  curl_api()->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_api()->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_api()->easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  curl_api()->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // The library refuses a reply whose declared length is above this before its body is read; a
  // body without a declared length is bounded by the write callbacks as it arrives.
  curl_api()->easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  // An aborted transfer must not wait for a name look-up still running.
  curl_api()->easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  // Cleared before each transfer so that note_failure never reads text left by an earlier transfer
  // on this thread.
  t_errorBuffer[0] = '\0';
  curl_api()->easy_setopt(c, CURLOPT_ERRORBUFFER, t_errorBuffer);
  // Reset to kind none, so a transfer that completes leaves no earlier failure behind.
  t_failure = HttpFailure{};
}

// Runs a prepared transfer into `reply`: the body on completion, else nullopt.
std::optional<std::string> perform_into_memory(CURL* c, std::string& reply, long* status, long timeout_s) {
  curl_api()->easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_write);
  curl_api()->easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  // A failed transfer gives nullopt and status 0, and so does one that curl_write stopped at the
  // bound; any body gathered so far is dropped.
  if (const CURLcode code = perform(c); code != CURLE_OK) {
    note_failure(c, code, timeout_s);
    if (status != nullptr) *status = 0;
    return std::nullopt;
  }
  long code = 0;
  curl_api()->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (status != nullptr) *status = code;
  // A completed transfer with no body gives an empty string, not nullopt.
  return std::move(reply);
}

// Where a download goes, and how much has arrived.
struct DownloadSink {
  int fd;
  // The bound in bytes, already clamped by http_download to 0..HTTP_DOWNLOAD_MAX.
  std::int64_t max;
  std::int64_t written = 0;
  // Set when the bound was reached, so the caller can tell too_large from a failed disk write; the
  // library reports both as a write error.
  bool too_large = false;
};

std::size_t write_to_file(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* sink = static_cast<DownloadSink*>(userdata);
  const std::size_t n = size * nmemb;  // size is always 1
  // written never exceeds max, so the difference is not negative. With max 100 and 90 written, a
  // block of 20 exceeds the 10 left and stops the transfer with none of it written.
  if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(sink->max - sink->written)) {
    sink->too_large = true;
    return 0;
  }
  // A failed disk write also returns 0 and ends the transfer, but leaves too_large unset.
  if (write_all(sink->fd, ptr, n) != 0) return 0;
  sink->written += static_cast<std::int64_t>(n);
  return n;
}

}  // namespace

std::size_t curl_write(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* reply = static_cast<std::string*>(userdata);
  // The division is checked first so that size * nmemb cannot overflow.
  if (nmemb != 0 && size > HTTP_REPLY_MAX / nmemb) return 0;
  const std::size_t n = size * nmemb;
  // reply->size() never exceeds HTTP_REPLY_MAX, so this subtraction cannot wrap. With 1048570
  // bytes held, a block of 10 exceeds the 6 left and the transfer fails; a reply of exactly
  // HTTP_REPLY_MAX is taken.
  if (n > HTTP_REPLY_MAX - reply->size()) return 0;
  try {
    reply->append(ptr, n);
  } catch (const std::bad_alloc&) {
    return 0;  // no exception may unwind through libcurl
  }
  return n;
}

std::optional<std::string> http_post(const char* url, const char* body, long* status) {
  UniqueCurl c = new_handle();
  // The comma operator records the failure and then returns nullopt; status is left as it was.
  if (!c) return no_handle(), std::nullopt;
  UniqueSlist headers(curl_api()->slist_append(nullptr, "Content-Type: application/json"));
  std::string reply;

  set_common_options(c.get(), url, HTTP_POST_TIMEOUT_S, HTTP_REPLY_MAX);
  curl_api()->easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  // No size is given, so the body is sent up to its first NUL. libcurl reads it from the caller's
  // buffer during perform, which returns before this function does.
  curl_api()->easy_setopt(c.get(), CURLOPT_POSTFIELDS, body);
  return perform_into_memory(c.get(), reply, status, HTTP_POST_TIMEOUT_S);
}

std::optional<std::string> http_post_to(const char* url, const std::string& body,
                                        const std::vector<std::string>& headers, long connect_timeout_s,
                                        long timeout_s, long* status) {
  UniqueCurl c = new_handle();
  if (!c) return no_handle(), std::nullopt;
  UniqueSlist list(curl_api()->slist_append(nullptr, "Content-Type: application/json"));
  for (const std::string& h : headers) {
    if (!list) break;
    curl_slist* more = curl_api()->slist_append(list.get(), h.c_str());
    // When an append fails, the whole list is freed and the loop ends; the call then fails as out
    // of memory, with no transfer made.
    if (more == nullptr) list.reset();
  }
  if (!list) return no_handle(), std::nullopt;
  std::string reply;
  set_common_options(c.get(), url, timeout_s, HTTP_REPLY_MAX);
  // Overrides the redirect setting of set_common_options, so a redirect from the receiver comes
  // back as a completed reply with its 3xx status.
  curl_api()->easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_api()->easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
  curl_api()->easy_setopt(c.get(), CURLOPT_HTTPHEADER, list.get());
  curl_api()->easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
  // An explicit size sends the whole string, NUL bytes included.
  curl_api()->easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return perform_into_memory(c.get(), reply, status, timeout_s);
}

namespace {

struct MailSource {
  const std::string* text;
  std::size_t at = 0;
};

std::size_t read_mail(char* buffer, std::size_t size, std::size_t nitems, void* userdata) {
  auto* src = static_cast<MailSource*>(userdata);
  // Hands over at most what the library's buffer holds; once `at` reaches the end it returns 0,
  // which ends the upload.
  const std::size_t n = std::min(size * nitems, src->text->size() - src->at);
  std::memcpy(buffer, src->text->data() + src->at, n);
  src->at += n;
  return n;
}

}  // namespace

bool smtp_send(const char* url, const std::string& from, const std::vector<std::string>& to,
               const std::string& message, long timeout_s) {
  UniqueCurl c = new_handle();
  if (!c) return no_handle(), false;
  UniqueSlist rcpt;
  for (const std::string& r : to) {
    curl_slist* more = curl_api()->slist_append(rcpt.get(), ("<" + r + ">").c_str());
    if (more == nullptr) return no_handle(), false;
    // The first append makes the list and rcpt takes it; later appends extend that same list.
    // After a later failure, rcpt's destructor frees what was built.
    if (!rcpt) rcpt.reset(more);
  }
  MailSource src{&message};
  // Mail sets its own options rather than calling set_common_options, which would allow only http
  // and https; the error buffer and the failure are reset in the same way.
  t_errorBuffer[0] = '\0';
  t_failure = HttpFailure{};
  curl_api()->easy_setopt(c.get(), CURLOPT_URL, url);
  curl_api()->easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_api()->easy_setopt(c.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_api()->easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_api()->easy_setopt(c.get(), CURLOPT_TIMEOUT, timeout_s);
  curl_api()->easy_setopt(c.get(), CURLOPT_QUICK_EXIT, 1L);
  curl_api()->easy_setopt(c.get(), CURLOPT_ERRORBUFFER, t_errorBuffer);
  curl_api()->easy_setopt(c.get(), CURLOPT_MAIL_FROM, ("<" + from + ">").c_str());
  curl_api()->easy_setopt(c.get(), CURLOPT_MAIL_RCPT, rcpt.get());
  curl_api()->easy_setopt(c.get(), CURLOPT_READFUNCTION, read_mail);
  curl_api()->easy_setopt(c.get(), CURLOPT_READDATA, &src);
  curl_api()->easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
  const CURLcode code = perform(c.get());
  if (code != CURLE_OK) note_failure(c.get(), code, timeout_s);
  return code == CURLE_OK;
}

std::optional<std::string> http_get(const char* url, long timeout_s, long* status) {
  UniqueCurl c = new_handle();
  if (!c) return no_handle(), std::nullopt;
  std::string reply;
  set_common_options(c.get(), url, timeout_s, HTTP_REPLY_MAX);
  return perform_into_memory(c.get(), reply, status, timeout_s);
}

Download http_download(const char* url, const char* path, std::int64_t max_bytes) {
  // A negative bound becomes 0 and anything above HTTP_DOWNLOAD_MAX becomes that maximum, so the
  // sink and the library work to the same range.
  max_bytes = std::clamp<std::int64_t>(max_bytes, 0, HTTP_DOWNLOAD_MAX);
  UniqueCurl c = new_handle();
  if (!c) return no_handle(), Download::failed;

  // A fresh file of our own: whatever stood at `path` (a planted link, a file
  // someone else holds open) is removed, and if anything reappears there
  // before the exclusive create, the download is refused.
  if (::unlink(path) != 0 && errno != ENOENT) return Download::failed;
  // O_EXCL with O_NOFOLLOW fails when anything, a link included, stands at path by now; mode 0600
  // keeps the file to its owner.
  Fd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Download::failed;

  DownloadSink sink{fd.get(), max_bytes};
  // The same max_bytes goes to the library, which refuses a longer declared length, and to the
  // sink, which counts what arrives.
  set_common_options(c.get(), url, HTTP_DOWNLOAD_TIMEOUT_S, max_bytes);
  curl_api()->easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, write_to_file);
  curl_api()->easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);

  long code = 0;
  const CURLcode result = perform(c.get());
  if (result != CURLE_OK) note_failure(c.get(), result, HTTP_DOWNLOAD_TIMEOUT_S);
  bool ok = result == CURLE_OK;
  // Both sources are checked, because a stop in the callback reaches the caller only as a write
  // error, while a refusal based on the declared length has its own code.
  const bool too_large = sink.too_large || result == CURLE_FILESIZE_EXCEEDED;
  // The status is read only after a completed transfer; otherwise code stays 0 and fails the 2xx
  // test below.
  if (ok) curl_api()->easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
  // The handle and then the file are closed before the outcome is decided, so a complete download
  // is already closed on return and a failed one is removed after it is closed.
  c.reset();
  fd.reset();
  // A completed transfer with a status outside 200..299, such as 404 or 500, still counts as
  // failed, and its file is removed.
  if (ok && code >= 200 && code <= 299) return Download::complete;
  ::unlink(path);
  return too_large ? Download::too_large : Download::failed;
}

void http_abort_all() {
  // The flag is set before the descriptor is signalled, so a transfer woken by the descriptor
  // finds the flag set at its next check.
  g_aborted = true;
  const std::uint64_t one = 1;
  // The value written only makes the counter non-zero. If the write fails, the flag still stands
  // and waits end within the 1000 ms poll.
  if (abort_fd() >= 0) (void)!::write(abort_fd(), &one, sizeof one);
}

bool http_aborted() { return g_aborted; }

HttpFailure http_last_failure() { return t_failure; }

void http_abort_reset() {
  std::uint64_t count = 0;
  // The descriptor does not block, so this read returns at once when nothing was written; it
  // drains the counter before the flag is cleared.
  if (abort_fd() >= 0) (void)!::read(abort_fd(), &count, sizeof count);
  g_aborted = false;
}

bool http_global_init() {
  const CurlApi* api = curl_api();
  // This can also be the call that first loads the library.
  return api != nullptr && api->global_init(CURL_GLOBAL_ALL) == CURLE_OK;
}

void http_global_cleanup() {
  // Does nothing when the library never loaded; a loaded library stays mapped.
  if (const CurlApi* api = curl_api()) api->global_cleanup();
}
