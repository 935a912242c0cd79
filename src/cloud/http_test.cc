/*
 * Tests the transport against a local FakeServer, with a temporary directory for files. The tests
 * cover what a post and a get send and return, how transport failures, redirects and size bounds
 * end, and whether a download leaves a complete file or none. The fixture runs http_global_init
 * and http_global_cleanup around each test; the TLS tests are plain TEST cases and call them
 * themselves.
 */
#include "cloud/http.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "fake_server.h"
#include "test_util.h"

namespace {

using testutil::FakeReply;
using testutil::FakeServer;

class Http : public ::testing::Test {
 protected:
  void SetUp() override { http_global_init(); }
  void TearDown() override { http_global_cleanup(); }
  FakeServer server;
  testutil::TempDir dir;
};

TEST_F(Http, PostSendsJsonAndReturnsTheBodyWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
  };
  // Error statuses still yield their body, because only a failed transfer gives nullopt.
  const Case cases[] = {
      {200, R"({"ok":true})"},
      {404, "<html>not found</html>"},
      {500, "<html>error</html>"},
      {200, ""},                                   // no body: "", not nothing
      {200, std::string("ab\0cd", 5)},             // kept whole; a C text ends at the NUL
  };
  const std::string body = R"({"hostname":"h","version":"1.14.0"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.clear_requests();
    server.on_post("/api/x", c.body, c.status);
    // No call would ever store -7, so the checks show that the status was written.
    long status = -7;
    auto reply = http_post((server.base_url() + "/api/x").c_str(), body.c_str(), &status);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(c.body, *reply);
    // The reply keeps all five bytes, yet a reader of reply->c_str() sees only "ab", because the
    // embedded NUL ends it.
    EXPECT_EQ(std::strlen(c.body.c_str()), std::strlen(reply->c_str()));
    EXPECT_EQ(c.status, status);

    auto reqs = server.requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("POST", reqs[0].method);
    EXPECT_EQ("/api/x", reqs[0].path);
    EXPECT_EQ(body, reqs[0].body);
    EXPECT_EQ("application/json", reqs[0].header("Content-Type"));
    // The length matches body.size() because http_post sends the body up to its first NUL, and
    // this body holds none.
    EXPECT_EQ(std::to_string(body.size()), reqs[0].header("Content-Length"));
    // No cookie is sent; each transfer starts from a fresh handle.
    EXPECT_EQ("", reqs[0].header("Cookie"));
  }
}

TEST_F(Http, GetReadsIntoMemoryWithoutHeaders) {
  server.serve_file("/m.json", R"({"sigs_version":3})");
  long status = 0;
  auto reply = http_get((server.base_url() + "/m.json").c_str(), 60, &status);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(R"({"sigs_version":3})", *reply);
  EXPECT_EQ(200, status);
  auto reqs = server.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("GET", reqs[0].method);
  // A get carries no content type and no body.
  EXPECT_EQ("", reqs[0].header("Content-Type"));
  EXPECT_EQ("", reqs[0].body);
}

TEST_F(Http, TransportFailuresGiveNoReply) {
  const std::string local = dir.write("secret", "local file").string();
  // Each of these fails before any reply: nothing listens on the port, file and ftp lie outside
  // the allowed protocols, and a name under .invalid never resolves.
  const std::string cases[] = {
      "http://127.0.0.1:" + std::to_string(testutil::unused_port()) + "/api/x",  // nothing listens
      "file://" + local,                                                        // not HTTP
      "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x",
      "http://name.that.cannot.resolve.invalid/api/x",
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    long status = -7;
    EXPECT_FALSE(http_post(url.c_str(), "{}", &status).has_value());
    // A failed transfer stores 0 over the -7.
    EXPECT_EQ(0, status);
    EXPECT_FALSE(http_get(url.c_str(), 60, &status).has_value());
    std::string target = dir.str() + "/download";
    EXPECT_EQ(Download::failed, http_download(url.c_str(), target.c_str()));
    // The target did not exist before the call and must not exist after a failed download.
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

TEST_F(Http, RedirectsAreFollowedButNeverToAnotherProtocol) {
  const std::string local = dir.write("secret", "local file").string();
  server.serve_file("/final", "final body");
  server.redirect("/moved", "/final", 302);
  server.redirect("/to-file", "file://" + local, 302);

  long status = 0;
  auto reply = http_get((server.base_url() + "/moved").c_str(), 60, &status);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ("final body", *reply);
  EXPECT_EQ(200, status);

  // Every call to the file URL redirect fails, so the local file is never read into a reply.
  EXPECT_FALSE(http_post((server.base_url() + "/to-file").c_str(), "{}", &status).has_value());
  EXPECT_FALSE(http_get((server.base_url() + "/to-file").c_str(), 60, &status).has_value());
  std::string target = dir.str() + "/download";
  EXPECT_EQ(Download::failed, http_download((server.base_url() + "/to-file").c_str(), target.c_str()));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Http, RepliesAreBoundedInMemory) {
  struct Case {
    const char* what;
    FakeReply reply;
    bool accepted;
  };
  auto make = [](std::size_t len, bool chunked, std::int64_t declared = -1) {
    FakeReply r;
    r.body = std::string(len, 'x');
    r.chunked = chunked;
    r.declared_length = declared;
    return r;
  };
  // The cases sit at HTTP_REPLY_MAX and one byte past it, both with a length and chunked, so they
  // cross both the library's check on the declared length and the count kept in curl_write.
  const Case cases[] = {
      {"1 MiB with length", make(HTTP_REPLY_MAX, false), true},
      {"1 MiB chunked", make(HTTP_REPLY_MAX, true), true},
      {"1 MiB + 1 with length", make(HTTP_REPLY_MAX + 1, false), false},
      {"1 MiB + 1 chunked", make(HTTP_REPLY_MAX + 1, true), false},
      {"4 GiB announced", make(0, false, std::int64_t{4} << 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReply r = c.reply;
    server.on("*", "/big", r);
    long status = -7;
    auto reply = http_post((server.base_url() + "/big").c_str(), "{}", &status);
    EXPECT_EQ(c.accepted, reply.has_value());
    if (reply) {
      // Every accepted case here is exactly HTTP_REPLY_MAX bytes, the bound itself.
      EXPECT_EQ(HTTP_REPLY_MAX, reply->size());
    }
    // A refused reply stores 0, not the server's status.
    EXPECT_EQ(c.accepted ? 200 : 0, status);
    EXPECT_EQ(c.accepted, http_get((server.base_url() + "/big").c_str(), 60, &status).has_value());
  }
}

TEST_F(Http, DownloadKeepsOnlyComplete2xxReplies) {
  // The payload holds binary bytes and a NUL, so comparing the file to it shows the download is
  // kept byte for byte.
  const std::string payload = std::string("\x1f\x8b binary\0data", 14) + std::string(100000, 'z');
  server.serve_file("/files/pkg.tar.gz", payload);
  server.redirect("/files/old", "/files/pkg.tar.gz", 301);
  server.redirect("/files/elsewhere", server.base_url() + "/files/pkg.tar.gz", 302);
  FakeReply err;
  err.status = 500;
  err.body = "oops";
  server.on("GET", "/files/err", err);
  FakeReply huge;
  // Announced one byte past the download bound, so the default max refuses it from the header
  // alone.
  huge.declared_length = HTTP_DOWNLOAD_MAX + 1;
  server.on("GET", "/files/huge", huge);

  FakeReply chunked;
  chunked.chunked = true;
  chunked.body = payload;
  server.on("GET", "/files/chunked", chunked);
  FakeReply endless;
  // Announces far more than any max used here, so the case with max set to the payload size is
  // refused as too_large.
  endless.declared_length = std::int64_t{1} << 40;
  server.on("GET", "/files/endless", endless);

  struct Case {
    const char* path;
    Download want;
    std::int64_t max = HTTP_DOWNLOAD_MAX;
  };
  const std::int64_t size = static_cast<std::int64_t>(payload.size());
  const Case cases[] = {
      {"/files/pkg.tar.gz", Download::complete},
      {"/files/old", Download::complete},
      {"/files/elsewhere", Download::complete},
      {"/files/missing", Download::failed},  // 404
      {"/files/err", Download::failed},
      {"/files/huge", Download::too_large},
      {"/files/pkg.tar.gz", Download::complete, size},       // exactly the bound
      {"/files/pkg.tar.gz", Download::too_large, size - 1},  // announced longer
      {"/files/chunked", Download::complete, size},
      {"/files/chunked", Download::too_large, size - 1},  // found longer while it arrives
      {"/files/endless", Download::too_large, size},
  };
  const std::string target = dir.str() + "/pkg.tar.gz";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " max " + std::to_string(c.max));
    // A file already stands at the target each time, which shows that a download replaces it and
    // that a failure leaves nothing, not even the old file.
    testutil::write_file(target, "an earlier file");
    EXPECT_EQ(c.want, http_download((server.base_url() + c.path).c_str(), target.c_str(), c.max));
    if (c.want == Download::complete) {
      EXPECT_EQ(payload, testutil::read_file(target));
    } else {
      EXPECT_FALSE(std::filesystem::exists(target)) << "no file may be left";
    }
  }
}

TEST_F(Http, DownloadNeverWritesThroughAPlantedLink) {
  server.serve_file("/f", "new content");
  const std::string victim = dir.write("victim", "keep me").string();
  const std::string target = dir.str() + "/download";
  // The target is a link to another file. http_download removes the link and creates a new regular
  // file there, so the victim keeps its content.
  ASSERT_EQ(0, ::symlink(victim.c_str(), target.c_str()));
  EXPECT_EQ(Download::complete, http_download((server.base_url() + "/f").c_str(), target.c_str()));
  EXPECT_EQ("keep me", testutil::read_file(victim));
  struct stat st;
  ASSERT_EQ(0, ::lstat(target.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ("new content", testutil::read_file(target));
}

// A plain TEST without the fixture, so init and cleanup are called here.
TEST(HttpTls, UntrustedCertificateIsRefused) {
  http_global_init();
  FakeServer tls(FakeServer::Tls::self_signed);
  tls.on_post("/api/register", R"({"ok":true})");
  tls.serve_file("/f", "data");
  testutil::TempDir dir;
  long status = -7;
  // The self-signed certificate is not trusted, so the handshake fails and status is 0.
  EXPECT_FALSE(http_post((tls.base_url() + "/api/register").c_str(), "{}", &status).has_value());
  EXPECT_EQ(0, status);
  EXPECT_EQ(Download::failed, http_download((tls.base_url() + "/f").c_str(), (dir.str() + "/f").c_str()));
  // The server logged no request, so nothing was sent past the handshake.
  EXPECT_TRUE(tls.requests().empty()) << "no request may pass the failed handshake";
  http_global_cleanup();
}

TEST(HttpTls, TrustedServerWorksAndHttpsIsNeverRedirectedToHttp) {
  SKIP_UNLESS_ROOT();
  // The servers live in the sandboxed child: forking a process whose server
  // threads may hold the allocator's lock could leave the child stuck.
  testutil::run_in_sandbox([] {
    FakeServer tls(FakeServer::Tls::self_signed);  // first: it runs openssl before any thread exists
    FakeServer plain;
    tls.on_post("/api/register", R"({"ok":true})");
    tls.serve_file("/f", "secure data");
    tls.redirect("/down", plain.base_url() + "/f");
    // On each server, /up leads to the https /f, while /down leads from https to the plain server.
    tls.redirect("/up", tls.base_url() + "/f");
    plain.serve_file("/f", "plain data");
    plain.redirect("/up", tls.base_url() + "/f");
    testutil::trust_only(tls.cert_path());
    // Called after trust_only, so both are in place before the first transfer.
    http_global_init();

    long status = 0;
    auto reply = http_post((tls.base_url() + "/api/register").c_str(), "{}", &status);
    ASSERT_TRUE(reply.has_value()) << "the trusted server must be reachable";
    EXPECT_EQ(R"({"ok":true})", *reply);

    auto up = http_get((tls.base_url() + "/up").c_str(), 60, &status);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ("secure data", *up);
    // http may be raised to https, since a transfer begun over http may be redirected to either
    // scheme.
    auto raised = http_get((plain.base_url() + "/up").c_str(), 60, &status);
    ASSERT_TRUE(raised.has_value()) << "http may be redirected to https";
    EXPECT_EQ("secure data", *raised);

    // https to http is refused alike for get, post and download, since a transfer begun over https
    // may be redirected only to https.
    EXPECT_FALSE(http_get((tls.base_url() + "/down").c_str(), 60, &status).has_value());
    EXPECT_FALSE(http_post((tls.base_url() + "/down").c_str(), "{}", &status).has_value());
    testutil::TempDir dir;
    EXPECT_EQ(Download::failed, http_download((tls.base_url() + "/down").c_str(), (dir.str() + "/f").c_str()));
    // The plain server never saw a request for /f, so no downgraded request was made at all.
    EXPECT_TRUE(plain.requests("/f").empty()) << "a downgraded request reached the plain server";
    http_global_cleanup();
  });
}

}  // namespace
