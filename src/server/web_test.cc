// The HTTP layer under hostile clients: a real AgentServer and a real
// ConsoleServer on 127.0.0.1, spoken to over raw sockets so that the bytes
// sent are exactly the hostile ones (conflicting framing, endless chunks,
// header floods, drips, floods of connections from one address). Each case
// checks the status, or that the connection was closed unread, and that the
// server still answers a normal request afterwards. Also the layer's own
// readings (ranges, origins, forms) as tables.
#include "server/web.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "server/console.h"
#include "server/publish.h"
#include "server/server.h"
#include "server_util.h"
#include "test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`.
Fd connect_from(int port, const char* from = "127.0.0.1") {
  // Binding the source before connecting makes the server see `from` as the peer, which lets one
  // machine exercise the per-address cap. Any failure gives an empty Fd, which callers test with
  // `!s`.
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return Fd();
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return Fd();
  return s;
}

// Sends what it can of `bytes` (the server may close early).
std::size_t send_some(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a connection the server closed fail instead of raising
    // SIGPIPE, which would end the test process. The count returned shows where the server stopped
    // taking bytes.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  return at;
}

// Everything the server sends until it closes, or until `wait` passes
// without a byte.
std::string read_all(int fd, std::chrono::seconds wait = std::chrono::seconds(20)) {
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Each byte restarts the wait, so a connection left open ends the read only after `wait`
    // passes. An empty result means nothing arrived, whether the server closed or stayed silent.
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(wait).count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the server has closed `fd` (EOF or reset) within `wait`.
bool closed_within(int fd, std::chrono::seconds wait) {
  const auto end = Clock::now() + wait;
  char buf[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Short polls keep the deadline checked. Bytes the server sends are read and discarded; only
    // EOF or an error counts as closed.
    if (poll(&p, 1, 200) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

// The text up to the first CRLF, or all of it when there is none, so an empty reply gives "".
std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int applied = 0;
    std::string why;
    // The schema must exist before either server is built on `store`.
    ASSERT_EQ(DbStatus::ok, store.migrate(&applied, &why)) << why;
  }
  void TearDown() override {
    // stop() comes before join(), because run() blocks its thread until stopped.
    if (server) {
      server->stop();
      serving.join();
    }
    if (console) {
      console->stop();
      console_serving.join();
    }
  }
  void start(ServeOptions o = {}) {
    // Port 0 lets the system pick a free port, which tests read back with port(). The updates
    // directory sits in the temporary directory that the range test publishes into.
    o.listen = "127.0.0.1:0";
    o.open_enrolment = true;
    o.updates_dir = dir.str() + "/updates";
    server = std::make_unique<AgentServer>(store, o);
    std::string why;
    ASSERT_TRUE(server->bind(&why)) << why;
    serving = std::thread([this] { server->run(); });
  }
  void start_console(ConsoleOptions o = {}) {
    o.listen = "127.0.0.1:0";
    console = std::make_unique<ConsoleServer>(store, o);
    std::string why;
    ASSERT_TRUE(console->bind(&why)) << why;
    console_serving = std::thread([this] { console->run(); });
  }
  // One request on a connection of its own; the whole reply.
  std::string ask(const std::string& bytes, int port = 0, const char* from = "127.0.0.1") {
    // Port 0 means the agent server's port. The marker text makes a failed connect fail the status
    // comparisons.
    Fd s = connect_from(port ? port : server->port(), from);
    if (!s) return "(no connection)";
    send_some(s.get(), bytes);
    return read_all(s.get());
  }
  // A heartbeat the server answers (400: no such agent, but read whole).
  void expect_answers() {
    // The handler's message appears only if the server still reads a request whole and dispatches
    // it, so this shows that the preceding case left it serving.
    const std::string r =
        ask("POST /api/heartbeat HTTP/1.1\r\nHost: s\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ("HTTP/1.1 400 Bad Request", status_of(r));
    EXPECT_NE(std::string::npos, r.find("install_id is missing")) << r;
  }

  testutil::TempDir dir;
  servertest::TestDb db{"sqlite"};
  // Declared after `db`, so it is built from an existing database and destroyed before it.
  Store store{db.url(), 20};
  std::unique_ptr<AgentServer> server;
  std::thread serving;
  std::unique_ptr<ConsoleServer> console;
  std::thread console_serving;
};

// Each case appends its own framing headers and the blank line that ends the header block.
constexpr char kPost[] = "POST /api/heartbeat HTTP/1.1\r\nHost: s\r\nConnection: close\r\n";

TEST_F(WebTest, RefusesBadFramingAndOversizedRequests) {
  start();
  // 17 KiB on one line exceeds the 16 KiB default bound. The next block spreads about 20 KiB over
  // 40 lines of 511 to 512 bytes, so the bound applies to all headers together.
  const std::string big_header = "X-Pad: " + std::string(17 * 1024, 'a') + "\r\n";
  std::string many_headers;
  for (int i = 0; i < 40; ++i) many_headers += "X-Pad-" + std::to_string(i) + ": " + std::string(500, 'b') + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string status;  // "" : closed without a reply
  };
  // 65537 is one byte past the 64 KiB body bound and is refused from the header alone. In the
  // first chunked case a chunk of 0x10000 = 65536 bytes fills the bound exactly, and the next
  // header asks for 16 more. The second chunked case declares 2^63-1 bytes and sends 200 KiB.
  const Case cases[] = {
      {"two different lengths", std::string(kPost) + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x",
       "HTTP/1.1 400 Bad Request"},
      {"length and chunked", std::string(kPost) + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"unknown coding", std::string(kPost) + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"declared length past the bound", std::string(kPost) + "Content-Length: 65537\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"one header line past 16 KiB", std::string(kPost) + big_header + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"20 KiB of short header lines", std::string(kPost) + many_headers + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"chunked past the bound", std::string(kPost) + "Transfer-Encoding: chunked\r\n\r\n" +
                                     "10000\r\n" + std::string(0x10000, 'a') + "\r\n10\r\n" + std::string(16, 'a'),
       ""},
      {"a chunk of 2^63-1 bytes", std::string(kPost) + "Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n" +
                                      std::string(200 * 1024, 'a'),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh connection, then a normal request on another.
    const std::string reply = ask(c.bytes);
    if (c.status.empty()) {
      EXPECT_EQ("", reply);
    } else {
      EXPECT_EQ(c.status, status_of(reply)) << reply.substr(0, 200);
      EXPECT_NE(std::string::npos, reply.find("Connection: close")) << reply.substr(0, 300);
    }
    expect_answers();
  }
  // The same length twice is one length.
  const std::string twice = ask(std::string(kPost) + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_NE(std::string::npos, twice.find("install_id is missing")) << twice;
}

TEST_F(WebTest, HeaderFloodIsCutShort) {
  start();
  Fd s = connect_from(server->port());
  ASSERT_TRUE(s);
  send_some(s.get(), "GET /updates/x HTTP/1.1\r\nHost: s\r\n");
  // Up to 64 MiB of header lines; the server answers and closes long before.
  const std::string line = "X-Flood: " + std::string(1000, 'f') + "\r\n";
  std::string block;
  for (int i = 0; i < 64; ++i) block += line;
  std::size_t sent = 0;
  // A short send means the server closed or reset the connection.
  for (int i = 0; i < 1024; ++i) {
    const std::size_t n = send_some(s.get(), block);
    sent += n;
    if (n < block.size()) break;
  }
  // The bound is far above 16 KiB because `sent` also counts bytes still in kernel socket buffers
  // when the server stopped reading.
  EXPECT_LT(sent, std::size_t{8} << 20) << "the server read on";
  EXPECT_EQ("HTTP/1.1 431 Request Header Fields Too Large", status_of(read_all(s.get())));
  expect_answers();
}

TEST_F(WebTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  // Three requests go in one write. The second body carries a numeric install_id (16 bytes), and
  // only the third asks to close, so read_all returns after the 404.
  const std::string one = "POST /api/heartbeat HTTP/1.1\r\nHost: s\r\nContent-Length: 2\r\n\r\n{}";
  const std::string reply =
      ask(one + "POST /api/heartbeat HTTP/1.1\r\nHost: s\r\nContent-Length: 16\r\n\r\n{\"install_id\":1}" +
          "GET /nowhere HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n");
  const std::size_t a = reply.find("install_id is missing"), b = reply.find("install_id is not a string"),
                    c = reply.find("HTTP/1.1 404");
  ASSERT_NE(std::string::npos, a) << reply;
  ASSERT_NE(std::string::npos, b) << reply;
  ASSERT_NE(std::string::npos, c) << reply;
  // The three markers appear in rising order only if the replies came back in request order.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST_F(WebTest, SlowAndIdleConnectionsAreClosed) {
  // The deadline (3 s) is longer than the idle time (2 s). A drip is never silent for 2 s, so only
  // the deadline can end it.
  start({.idle_timeout_s = 2, .request_deadline_s = 3});
  Fd idle = connect_from(server->port());
  Fd drip = connect_from(server->port());
  ASSERT_TRUE(idle && drip);
  // One byte every 500 ms keeps a connection busy but never completes a
  // request: the deadline on the whole request ends it, not the idle time.
  const std::string head = "POST /api/heartbeat HTTP/1.1\r\nHost: s\r\nX-Slow: ";
  const auto began = Clock::now();
  bool drip_closed = false;
  // After the head the drip sends 'z', so the X-Slow line never ends. 60 rounds of a 500 ms poll
  // last about 30 s. Reply bytes are read one at a time; only a failed send or EOF counts as
  // closed.
  for (std::size_t i = 0; i < 60 && !drip_closed; ++i) {
    drip_closed = send_some(drip.get(), std::string(1, i < head.size() ? head[i] : 'z')) != 1;
    pollfd p{drip.get(), POLLIN, 0};
    char c;
    if (!drip_closed && poll(&p, 1, 500) > 0) drip_closed = ::recv(drip.get(), &c, 1, 0) <= 0;
  }
  EXPECT_TRUE(drip_closed) << "still open after 30 s of drip";
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(25));
  // The idle connection sent nothing and should close after the 2 s idle time.
  EXPECT_TRUE(closed_within(idle.get(), std::chrono::seconds(20)));
  expect_answers();
}

TEST_F(WebTest, ConnectionsPerAddressAreCapped) {
  // A 30 s idle time keeps the idle timer from closing the held connections during the test.
  start({.idle_timeout_s = 30});
  std::vector<Fd> held;
  for (unsigned i = 0; i < kConnectionsPerAddress; ++i) {
    held.push_back(connect_from(server->port(), "127.0.0.2"));
    ASSERT_TRUE(held.back());
  }
  // The connections above are accepted (a request on the last is answered
  // below only once they are); one more from the same address is closed.
  Fd extra = connect_from(server->port(), "127.0.0.2");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(closed_within(extra.get(), std::chrono::seconds(20)));
  // Another address is served meanwhile.
  const std::string r = ask("POST /api/heartbeat HTTP/1.1\r\nHost: s\r\nContent-Length: 2\r\n"
                            "Connection: close\r\n\r\n{}",
                            0, "127.0.0.3");
  EXPECT_NE(std::string::npos, r.find("install_id is missing")) << r;
  held.clear();
}

TEST_F(WebTest, RangesAreCheckedAgainstTheFile) {
  start();
  // The file is 78 bytes: 64 'c' followed by the 14 bytes " Range.Sample\n". It is fetched below
  // as /updates/sigs-1.db.
  const std::string sigs = std::string(64, 'c') + " Range.Sample\n";
  dir.write("new.db", sigs);
  std::int64_t version = 0;
  std::string why;
  ASSERT_EQ(0, publish_signatures(dir.str() + "/updates", dir.str() + "/new.db", &version, &why)) << why;
  const std::string size = std::to_string(sigs.size());
  struct Case {
    const char* range;
    std::string status, content_range, body;
  };
  const Case cases[] = {
      {"bytes=0-3", "HTTP/1.1 206 Partial Content", "bytes 0-3/" + size, "cccc"},
      {"bytes=64-", "HTTP/1.1 206 Partial Content", "bytes 64-" + std::to_string(sigs.size() - 1) + "/" + size,
       " Range.Sample\n"},
      {"bytes=-7", "HTTP/1.1 206 Partial Content",
       "bytes " + std::to_string(sigs.size() - 7) + "-" + std::to_string(sigs.size() - 1) + "/" + size, "Sample\n"},
      {"bytes=70-100000", "HTTP/1.1 206 Partial Content",
       "bytes 70-" + std::to_string(sigs.size() - 1) + "/" + size, sigs.substr(70)},
      {"bytes=1000-", "HTTP/1.1 416 Range Not Satisfiable", "bytes */" + size, ""},
      {"bytes=5-2", "HTTP/1.1 200 OK", "", sigs},
      {"bytes=0-1,4-5", "HTTP/1.1 200 OK", "", sigs},
      {"lines=1-2", "HTTP/1.1 200 OK", "", sigs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const std::string r =
        ask(std::string("GET /updates/sigs-1.db HTTP/1.1\r\nHost: s\r\nConnection: close\r\nRange: ") + c.range +
            "\r\n\r\n");
    EXPECT_EQ(c.status, status_of(r));
    const std::size_t cr = r.find("Content-Range: ");
    if (c.content_range.empty()) EXPECT_EQ(std::string::npos, cr);
    else EXPECT_EQ(c.content_range, r.substr(cr + 15, r.find("\r\n", cr) - cr - 15));
    const std::size_t body = r.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, body);
    EXPECT_EQ(c.body, r.substr(body + 4));
    // Content-Length must match the body in every case, including 0 for the 416.
    EXPECT_NE(std::string::npos, r.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n")) << r;
  }
  // Links and names outside the published ones stay refused.
  ASSERT_EQ(0, symlink("/etc/passwd", (dir.str() + "/updates/passwd").c_str()));
  EXPECT_EQ("HTTP/1.1 404 Not Found",
            status_of(ask("GET /updates/passwd HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n")));
  // %2e%2e is an escaped "..", and it is answered 404 like any unpublished name.
  EXPECT_EQ("HTTP/1.1 404 Not Found",
            status_of(ask("GET /updates/%2e%2e/x HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n")));
}

TEST_F(WebTest, APortInUseIsRefused) {
  start();
  ServeOptions o;
  o.listen = "127.0.0.1:" + std::to_string(server->port());
  AgentServer second(store, o);
  std::string why;
  EXPECT_FALSE(second.bind(&why));
  // The text follows bind()'s "cannot listen on <listen>: ..." form, ending with the system's
  // message for a port in use.
  EXPECT_EQ("cannot listen on " + o.listen + ": Address already in use", why);
}

TEST_F(WebTest, ConsoleAnswersOnlyItsOwnOrigins) {
  start_console();
  const int port = console->port();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  auto get = [&](const std::string& path, const std::string& host) {
    return status_of(ask("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", port));
  };
  const std::string p = std::to_string(port);
  // The defaults accept the loopback address and localhost at the console's own port, in any
  // letter case.
  for (const std::string& host : std::vector<std::string>{self, "localhost:" + p, "LOCALHOST:" + p})
    EXPECT_EQ("HTTP/1.1 200 OK", get("/login", host)) << host;
  // Each path (page, root, API and static file) gets 421 for a foreign name, a wrong or missing
  // port, an empty Host, or user info. This shows the check runs before any route.
  for (const char* path : {"/login", "/", "/api/v1/hosts", "/static/console.css"}) {
    for (const std::string& host :
         std::vector<std::string>{"rebind.test:" + p, "127.0.0.1:1", "127.0.0.1", "", self + "@evil"})
      EXPECT_EQ("HTTP/1.1 421 Misdirected Request", get(path, host)) << path << " as " << host;
  }
  // Two Host headers are no Host.
  EXPECT_EQ("HTTP/1.1 421 Misdirected Request",
            status_of(ask("GET /login HTTP/1.1\r\nHost: " + self + "\r\nHost: " + self +
                              "\r\nConnection: close\r\n\r\n",
                          port)));
  // A sign-in from a page of another origin, sent to the right Host.
  const std::string form = "name=ada&password=x";
  // Even with the right Host, a sign-in form is refused with 403 when its Origin names another
  // site, is "null", or is absent.
  for (const std::string& origin : std::vector<std::string>{"http://rebind.test:" + p, "null", ""}) {
    std::string req = "POST /login HTTP/1.1\r\nHost: " + self + "\r\nConnection: close\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
           "\r\n\r\n" + form;
    EXPECT_EQ("HTTP/1.1 403 Forbidden", status_of(ask(req, port))) << origin;
  }
}

TEST_F(WebTest, ConsoleOriginsGivenReplaceTheDefaults) {
  ConsoleOptions o;
  o.origins = {"https://console.example.org:8443", "http://Fleet.Example"};
  start_console(o);
  const int port = console->port();
  auto get = [&](const std::string& host) {
    return status_of(ask("GET /login HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", port));
  };
  EXPECT_EQ("HTTP/1.1 200 OK", get("fleet.example"));
  EXPECT_EQ("HTTP/1.1 200 OK", get("fleet.example:80"));
  // Plain HTTP here: the https origin's name does not match a plain request.
  EXPECT_EQ("HTTP/1.1 421 Misdirected Request", get("console.example.org:8443"));
  // Once origins are given, the loopback address is no longer accepted.
  EXPECT_EQ("HTTP/1.1 421 Misdirected Request", get("127.0.0.1:" + std::to_string(port)));
}

TEST(WebParse, Ranges) {
  struct Case {
    const char* header;
    std::uint64_t size;
    web::RangeAnswer::Kind kind;
    std::uint64_t first, length;
  };
  using K = web::RangeAnswer::Kind;
  // "0-999999999999999999" has 18 digits, is read, and is clamped to the 10 bytes. 20-digit values
  // fail to read, so the header gives whole. Spaces after "bytes=" and at the end are trimmed.
  const Case cases[] = {
      {"bytes=0-0", 10, K::part, 0, 1},
      {"bytes=9-", 10, K::part, 9, 1},
      {"bytes=10-", 10, K::unsatisfiable, 0, 0},
      {"bytes=-20", 10, K::part, 0, 10},
      {"bytes=-0", 10, K::unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::unsatisfiable, 0, 0},
      {"bytes=3-1", 10, K::whole, 0, 0},
      {"bytes=1-2,5-6", 10, K::whole, 0, 0},
      {"bytes=99999999999999999999-", 10, K::whole, 0, 0},
      {"bytes=0-18446744073709551615", 10, K::whole, 0, 0},
      {"bytes=0-999999999999999999", 10, K::part, 0, 10},
      {"bytes= 2-3 ", 10, K::part, 2, 2},
      {"bytes=x-3", 10, K::whole, 0, 0},
      {"", 10, K::whole, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const web::RangeAnswer r = web::parse_range(c.header, c.size);
    EXPECT_EQ(c.kind, r.kind);
    if (c.kind == K::part) {
      EXPECT_EQ(c.first, r.first);
      EXPECT_EQ(c.length, r.length);
    }
  }
}

TEST(WebParse, Origins) {
  struct Case {
    const char* text;
    const char* origin;  // nullptr: refused
  };
  // An accepted origin comes back with a lower-case scheme and host and an explicit port, with 443
  // added for https.
  const Case cases[] = {
      {"http://127.0.0.1:8081", "http://127.0.0.1:8081"},
      {"HTTP://LocalHost:8081/", "http://localhost:8081"},
      {"https://console.example.org", "https://console.example.org:443"},
      {"http://[::1]:8081", "http://[::1]:8081"},
      {"http://a.example:0", nullptr},
      {"http://a.example:65536", nullptr},
      {"http://a.example:", nullptr},
      {"http://user@a.example", nullptr},
      {"http://a.example/path", nullptr},
      {"ftp://a.example", nullptr},
      {"null", nullptr},
      {"http://a exa", nullptr},
      {"http://[::1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> o = web::normal_origin(c.text);
    if (c.origin == nullptr) EXPECT_FALSE(o) << *o;
    else EXPECT_EQ(c.origin, o.value_or("(refused)"));
  }
  EXPECT_EQ("http://a.example:80", web::origin_of_host("http", "A.example").value_or(""));
  EXPECT_FALSE(web::origin_of_host("http", "a.example/x"));
}

TEST(WebParse, Forms) {
  web::Params p;
  // "&&" gives an empty pair that is skipped, "c" gets "", and "%zz" and the lone "%" are kept.
  // "%41" decodes to "A". The multimap puts "A" before "a" and keeps a=1 before a=2 in insertion
  // order.
  web::parse_urlencoded("a=1&b=x+y%21&a=2&&c&d=%zz&%41=%", &p);
  EXPECT_EQ((web::Params{{"a", "1"}, {"a", "2"}, {"b", "x y!"}, {"c", ""}, {"d", "%zz"}, {"A", "%"}}), p);
}

}  // namespace
