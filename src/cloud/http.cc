#include "cloud/http.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "core/fileutil.h"

namespace {

// Settings every transfer shares: only HTTP and HTTPS, never a downgrade
// from https on a redirect, no signals (the time-outs must not use SIGALRM
// in a daemon), whole-transfer time-out, redirects followed, and a size
// bound the library checks against a declared Content-Length up front.
void set_common_options(CURL* c, const char* url, long timeout_s, std::int64_t max_bytes) {
  const bool secure = strncasecmp(url, "https:", 6) == 0;
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
}

// Runs a prepared transfer into `reply`: the body on completion, else nullopt.
std::optional<std::string> perform_into_memory(CURL* c, std::string& reply, long* status) {
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  if (curl_easy_perform(c) != CURLE_OK) {
    if (status != nullptr) *status = 0;
    return std::nullopt;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (status != nullptr) *status = code;
  return std::move(reply);
}

// Where a download goes, and how much has arrived.
struct DownloadSink {
  int fd;
  std::int64_t written = 0;
};

std::size_t write_to_file(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* sink = static_cast<DownloadSink*>(userdata);
  const std::size_t n = size * nmemb;  // size is always 1
  if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(HTTP_DOWNLOAD_MAX - sink->written)) return 0;
  if (write_all(sink->fd, ptr, n) != 0) return 0;
  sink->written += static_cast<std::int64_t>(n);
  return n;
}

}  // namespace

std::size_t curl_write(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* reply = static_cast<std::string*>(userdata);
  if (nmemb != 0 && size > HTTP_REPLY_MAX / nmemb) return 0;
  const std::size_t n = size * nmemb;
  if (n > HTTP_REPLY_MAX - reply->size()) return 0;
  try {
    reply->append(ptr, n);
  } catch (const std::bad_alloc&) {
    return 0;  // no exception may unwind through libcurl
  }
  return n;
}

std::optional<std::string> http_post(const char* url, const char* body, long* status) {
  UniqueCurl c(curl_easy_init());
  if (!c) return std::nullopt;
  UniqueSlist headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  std::string reply;

  set_common_options(c.get(), url, HTTP_POST_TIMEOUT_S, HTTP_REPLY_MAX);
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body);
  return perform_into_memory(c.get(), reply, status);
}

std::optional<std::string> http_get(const char* url, long timeout_s, long* status) {
  UniqueCurl c(curl_easy_init());
  if (!c) return std::nullopt;
  std::string reply;
  set_common_options(c.get(), url, timeout_s, HTTP_REPLY_MAX);
  return perform_into_memory(c.get(), reply, status);
}

int http_download(const char* url, const char* path) {
  UniqueCurl c(curl_easy_init());
  if (!c) return -1;

  // A fresh file of our own: whatever stood at `path` (a planted link, a file
  // someone else holds open) is removed, and if anything reappears there
  // before the exclusive create, the download is refused.
  if (::unlink(path) != 0 && errno != ENOENT) return -1;
  Fd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return -1;

  DownloadSink sink{fd.get()};
  set_common_options(c.get(), url, HTTP_DOWNLOAD_TIMEOUT_S, HTTP_DOWNLOAD_MAX);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);

  long code = 0;
  bool ok = curl_easy_perform(c.get()) == CURLE_OK;
  if (ok) curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
  c.reset();
  fd.reset();
  if (ok && code >= 200 && code <= 299) return 0;
  ::unlink(path);
  return -1;
}
