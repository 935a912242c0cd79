// --check-update end to end: the built agent against a fake management
// server. Engine updates run a copy of the executable in a scratch directory
// inside a mount sandbox, so /tmp and the installed program are the test's own.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "agent_process.h"
#include "engine/signatures_internal.h"
#include "fake_server.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::FakeReply;
using testutil::FakeServer;
using testutil::RunResult;
using testutil::TempDir;
using testutil::listing;
using testutil::sha256_hex;

// Path of the update manifest on the server. CheckUpdateSigs puts "/agent" in front of it because
// its server_url ends in /agent/. The rules and engine tests register it as it stands, because
// their server_url has no path.
constexpr char kManifest[] = "/updates/manifest-linux.json";
// Engine packages are built by running this tar binary. The rules archives are written with
// libarchive in targz instead.
constexpr char kTar[] = "/usr/bin/tar";

// Upper-cases each byte, so the tests can check that a digest is compared without regard to case.
// Each char is cast to unsigned char before toupper, so a byte above 127 is never passed as a
// negative value.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each helper builds one expected log line with its level tag and a trailing newline. Expected
// stderr is then a plain concatenation in order: info("a") + err("b") expects exactly those two
// lines, in that order.
std::string info(const std::string& line) { return "[halvern:INF] " + line + "\n"; }
std::string err(const std::string& line) { return "[halvern:ERR] " + line + "\n"; }
std::string warn(const std::string& line) { return "[halvern:WARN] " + line + "\n"; }

// What a check without keys says first, once, with the base `base`.
std::string unsigned_line(const fs::path& base) {
  // The warning names the key directory under the given base. For example, base /x gives "... (no
  // key in /x/etc/update-keys)".
  return warn("cloud: updates are not signed (no key in " + (base / "etc/update-keys").string() + ")");
}

// A check run without keys, with the line saying so taken off its output.
RunResult keyless(RunResult r, const fs::path& base) {
  const std::string line = unsigned_line(base);
  EXPECT_TRUE(r.err.starts_with(line)) << r.err;
  // The text is erased only when the prefix is really there. When the prefix check fails, later
  // assertions on r.err still show the full output.
  if (r.err.starts_with(line)) r.err.erase(0, line.size());
  // Once the first copy is removed, any other occurrence of the line means the warning was printed
  // more than once.
  EXPECT_EQ(std::string::npos, r.err.find(line)) << "said more than once";
  return r;
}

// The configuration file without the update state, which every check sets.
std::string without_state(std::string config) {
  // Repeats until no update_state= line is left, so every such line and its newline is dropped. A
  // before/after comparison then ignores the state that every check writes.
  for (std::size_t at; (at = config.find("update_state=")) != std::string::npos;)
    config.erase(at, config.find('\n', at) + 1 - at);
  return config;
}

// ---------------------------------------------------------------------------
// Signature stage

constexpr char kSigA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// kSigA and kSigB are 64 hex characters long, the length of a SHA-256 hex digest, which is how
// each database line begins. new_sigs_ reuses kSigA, so one of its keys is the same as the old
// entry's key.
constexpr char kSigB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Each test gets its own fake server and base directory. SetUp writes a config that points at the
// server, adds the stored version line, and writes a one-entry signature database.
class CheckUpdateSigs : public ::testing::Test {
 protected:
  // The server base URL is "<server>/agent", so paths on it begin with /agent.
  void SetUp() override {
    // The config and the database are both rewritten here. Calling SetUp again therefore also puts
    // the old database back.
    base_.write("etc/config", "server_url=" + server_.base_url() + "/agent/\n" + stored_);
    base_.write("var/signatures.db", old_sigs_);
  }
  // Writes the version line and reruns SetUp, so each case starts from the same files. Passing ""
  // writes "sigs_version=" with an empty value, which the cases treat as no stored version.
  void stored(const std::string& version) {
    stored_ = "sigs_version=" + version + "\n";
    SetUp();
  }
  void manifest(const std::string& json) { server_.on("GET", std::string("/agent") + kManifest, {200, json}); }
  // Runs the built agent against base_ and then removes the single unsigned-update warning. The
  // returned err therefore holds only what the check said after that warning.
  RunResult check() { return keyless(testutil::run_agent({"--check-update"}, {.base = base_.str()}), base_.path()); }
  // The config with every update_state line removed. Tests compare it before and after a run and
  // see only the values a check is meant to change.
  std::string config() const { return without_state(testutil::read_file(base_.path() / "etc/config")); }
  std::string sigs() const { return testutil::read_file(base_.path() / "var/signatures.db"); }
  // The download is staged at signatures.db.new. The tests check that this file is gone after
  // success and after every failure.
  bool leftover() const { return fs::exists(base_.path() / "var/signatures.db.new"); }

  FakeServer server_;
  TempDir base_;
  std::string stored_;
  const std::string old_sigs_ = std::string(kSigA) + " Old.Entry\n";
  const std::string new_sigs_ = std::string(kSigA) + " Trojan.One\n" + kSigB + " Worm.Two\n";
};

// None of these manifests may trigger a download or change the config or the database. Only the
// manifest itself may be requested.
TEST_F(CheckUpdateSigs, NotNewerOrIncompleteDownloadsNothing) {
  struct Case {
    const char* name;
    const char* stored;  // sigs_version in the configuration, "" for none
    std::string manifest;
  };
  // The digest is that of the file really served, so each case is decided by the manifest's other
  // fields alone.
  const std::string sha = sha256_hex(new_sigs_);
  // "quoted version" gives the version as a JSON string rather than a number, and no version is
  // stored. "not a manifest" is an HTML error page.
  const Case cases[] = {
      {"same version", "7", R"({"sigs_version":7,"sigs_url":"/s.db","sigs_sha256":")" + sha + R"("})"},
      {"lower version", "7", R"({"sigs_version":6,"sigs_url":"/s.db","sigs_sha256":")" + sha + R"("})"},
      {"quoted version", "", R"({"sigs_version":"9","sigs_url":"/s.db","sigs_sha256":")" + sha + R"("})"},
      {"no url", "", R"({"sigs_version":9,"sigs_sha256":")" + sha + R"("})"},
      {"no digest", "", R"({"sigs_version":9,"sigs_url":"/s.db"})"},
      {"not a manifest", "", "<html><body>Bad Gateway</body></html>"},
  };
  // The database is served under the URL the manifests name, so a wrong download would show up in
  // the request count.
  server_.serve_file("/agent/s.db", new_sigs_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stored(c.stored);
    std::string before = config();
    manifest(c.manifest);
    // Clears the request log, so the count of one below covers this run only.
    server_.clear_requests();
    RunResult r = check();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("no engine update\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(1u, server_.requests().size());  // the manifest only
    EXPECT_EQ(before, config());
    EXPECT_EQ(old_sigs_, sigs());
  }
}

TEST_F(CheckUpdateSigs, NewerDatabaseIsInstalledAndReloaded) {
  // Upper-case digest, a path joined to the base URL, no stored version yet.
  server_.serve_file("/agent/files/sigs.db", new_sigs_);
  // A version-12 manifest with no stored version, so the signatures are newer. The engine fields
  // carry a dummy "00" digest, and the request count checked below shows their package is never
  // fetched.
  manifest(R"({"sigs_version":12,"sigs_url":"/files/sigs.db","sigs_sha256":")" + upper(sha256_hex(new_sigs_)) +
           R"(","version":"1.14.0","exe_url":"/e.tgz","exe_sha256":"00"})");
  RunResult r = check();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("no engine update\n", r.out);  // only the signatures changed
  // The built-in entry and the two new lines.
  EXPECT_EQ(info("cloud: downloading signatures v12") + info("cloud: signatures updated to v12 (3 loaded)"), r.err);
  EXPECT_EQ(new_sigs_, sigs());
  EXPECT_FALSE(leftover());
  // The new version is recorded in the config, and the second check below relies on it.
  EXPECT_NE(std::string::npos, config().find("sigs_version=12\n"));
  EXPECT_EQ(1u, server_.requests("/agent/files/sigs.db").size());
  EXPECT_EQ(0u, server_.requests("/agent/e.tgz").size());

  // The same manifest again: nothing more to do.
  r = check();
  EXPECT_EQ("", r.err);
  // The database was fetched only once across both runs, which proves the stored version stopped
  // the second download.
  EXPECT_EQ(1u, server_.requests("/agent/files/sigs.db").size());
}

// A database large enough for its compiled index: the update leaves an
// index built from the new file, which the next process maps as it is.
TEST_F(CheckUpdateSigs, LargeDatabaseIsIndexedRightAfterTheUpdate) {
  std::string old_db, new_db;
  // 96 bytes hold 64 hex digits, a space, "New." with up to four digits, a newline and the
  // terminating NUL.
  char line[96];
  // Writes 2000 lines per file. Old keys are i padded to 64 hex digits. New keys are 63 digits
  // followed by a literal 'f', so no new key equals an old one. For i = 1 the old key ends "01"
  // and the new key ends "01f". The agent later reports 2001 = 2000 plus the built-in entry.
  for (int i = 0; i < 2000; ++i) {
    std::snprintf(line, sizeof line, "%064x Old.%d\n", i, i);
    old_db += line;
    std::snprintf(line, sizeof line, "%063xf New.%d\n", i, i);
    new_db += line;
  }
  base_.write("var/signatures.db", old_db);
  // --status builds the index for the old file, so the update has to replace an index that already
  // exists.
  ASSERT_EQ(0, testutil::run_agent({"--status"}, {.base = base_.str()}).status);  // indexes the old file
  const fs::path index = base_.path() / "var/signatures.idx";
  ASSERT_TRUE(fs::exists(index));

  server_.serve_file("/agent/s.db", new_db);
  manifest(R"({"sigs_version":4,"sigs_url":"/s.db","sigs_sha256":")" + sha256_hex(new_db) + R"("})");
  RunResult r = check();
  EXPECT_EQ(info("cloud: downloading signatures v4") + info("cloud: signatures updated to v4 (2001 loaded)"), r.err);
  // The index begins with a SigIndexHeader. Its first bytes are copied out of the file, and its
  // recorded source inode, size and ctime are checked against the database now on disk.
  SigIndexHeader h;
  const std::string bytes = testutil::read_file(index);
  ASSERT_GE(bytes.size(), sizeof h);
  std::memcpy(&h, bytes.data(), sizeof h);
  struct stat st;
  ASSERT_EQ(0, ::stat((base_.path() / "var/signatures.db").c_str(), &st));
  EXPECT_EQ(st.st_ino, h.src_ino);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), h.src_size);
  // ctime in nanoseconds is seconds × 1e9 plus nanoseconds. For example, 5 s and 7 ns gives
  // 5000000007.
  EXPECT_EQ(static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec, h.src_ctime_ns);

  struct stat before, after;
  ASSERT_EQ(0, ::stat(index.c_str(), &before));
  r = testutil::run_agent({"--status"}, {.base = base_.str()});
  EXPECT_NE(std::string::npos, r.out.find("Signatures: v4 (2001 loaded)"));
  ASSERT_EQ(0, ::stat(index.c_str(), &after));
  // The index keeps the same inode across a --status run, which shows the new process used the
  // index as it was and did not rebuild it.
  EXPECT_EQ(before.st_ino, after.st_ino);  // used, not rebuilt
}

// A sigs_url naming another server is fetched as given, not joined to the base URL. The stored
// version is one below the largest int64, and the offer is exactly that maximum, so the comparison
// must keep every digit to see it as newer.
TEST_F(CheckUpdateSigs, WholeUrlAndEveryDigitOfTheVersion) {
  FakeServer cdn;
  cdn.serve_file("/db/latest", new_sigs_);
  stored("9223372036854775806");
  manifest(R"({"sigs_version":9223372036854775807,"sigs_url":")" + cdn.base_url() +
           R"(/db/latest","sigs_sha256":")" + sha256_hex(new_sigs_) + R"("})");
  RunResult r = check();
  EXPECT_EQ(info("cloud: downloading signatures v9223372036854775807") +
                info("cloud: signatures updated to v9223372036854775807 (3 loaded)"),
            r.err);
  EXPECT_EQ(1u, cdn.requests("/db/latest").size());
  EXPECT_NE(std::string::npos, config().find("sigs_version=9223372036854775807\n"));
  EXPECT_EQ(new_sigs_, sigs());
}

TEST_F(CheckUpdateSigs, MismatchOrFailedDownloadChangesNothing) {
  struct Case {
    const char* name;
    std::string digest;
    const char* url;
    std::string want_err;
  };
  // Every case offers v3 against a stored v2, so only the digest or the download can stop the
  // install.
  const std::string sha = sha256_hex(new_sigs_);
  const std::string fetching = info("cloud: downloading signatures v3");
  // "trailing blank" adds a space after the correct digest and must still be refused. "download
  // fails" asks for an unserved path, and only the downloading line may appear.
  const Case cases[] = {
      {"trailing blank", sha + " ", "/s.db", fetching + err("cloud: signature DB hash mismatch")},
      {"other content", sha256_hex("x"), "/s.db", fetching + err("cloud: signature DB hash mismatch")},
      {"download fails", sha, "/missing", fetching},  // nothing said after the attempt
  };
  server_.serve_file("/agent/s.db", new_sigs_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stored("2");
    std::string before = config();
    manifest(R"({"sigs_version":3,"sigs_url":")" + std::string(c.url) + R"(","sigs_sha256":")" + c.digest + R"("})");
    RunResult r = check();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("no engine update\n", r.out);
    EXPECT_EQ(c.want_err, r.err);
    EXPECT_EQ(old_sigs_, sigs());
    EXPECT_EQ(before, config());
    // Whatever went wrong, the staged .new file must not remain.
    EXPECT_FALSE(leftover());
  }
}

// A number the agent cannot compare is no reason to install anything, nor
// to stop later updates: the whole manifest is refused.
TEST_F(CheckUpdateSigs, NumberBeyondRangeMakesTheManifestInvalid) {
  struct Case {
    std::string version_member, want_err;
  };
  // The first case is a 20-digit sigs_version, beyond int64. The second is an engine version with
  // an 11-digit component. In both cases the whole manifest is refused, so neither the signatures
  // nor the engine are fetched.
  const Case cases[] = {
      {R"("sigs_version":99999999999999999999)",
       err("cloud: update manifest invalid (sigs_version out of range)")},
      {R"("sigs_version":9,"version":"1.14.99999999999")", err("cloud: update manifest invalid (version out of range)")},
  };
  server_.serve_file("/agent/s.db", new_sigs_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version_member);
    stored("7");
    const std::string before = config();
    manifest("{" + c.version_member + R"(,"sigs_url":"/s.db","sigs_sha256":")" + sha256_hex(new_sigs_) +
             R"(","exe_url":"/e.tgz","exe_sha256":"00"})");
    server_.clear_requests();
    RunResult r = check();
    EXPECT_EQ("no engine update\n", r.out);
    EXPECT_EQ(c.want_err, r.err);
    // One request means only the manifest was fetched, even though the signature fields are newer
    // and otherwise valid.
    EXPECT_EQ(1u, server_.requests().size());  // the manifest only
    EXPECT_EQ(before, config());
    EXPECT_EQ(old_sigs_, sigs());
  }
}

TEST_F(CheckUpdateSigs, ManifestAnswered404IsSilent) {
  // A 404 with an HTML body and a text/html content type counts as no update. Nothing is logged
  // and the exit status is still 0.
  server_.on("GET", std::string("/agent") + kManifest, {404, "<html>Not Found</html>", "text/html"});
  RunResult r = check();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("no engine update\n", r.out);
  EXPECT_EQ("", r.err);
}

// ---------------------------------------------------------------------------
// Rules stage

// A gzip-compressed tar archive of `members`, as a server that misbehaves
// might make it.
struct TarMember {
  std::string name, data;
  // Defaults to a regular file. link is read only when type is AE_IFLNK.
  unsigned type = AE_IFREG;
  std::string link;  // for AE_IFLNK
};
// Builds a pax-restricted tar archive through a gzip filter straight into a string. The write
// callback appends each block to the string passed as user data and returns n to report every byte
// taken. No open or close callbacks are given.
std::string targz(const std::vector<TarMember>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, std::size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  for (const TarMember& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, 0644);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    // Only regular files get a size and data. Links and directories are written with size 0 and no
    // body.
    archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.data.size()) : 0);
    archive_write_header(a, e);
    if (m.type == AE_IFREG) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing flushes the last tar blocks and the gzip trailer into out. Without it the returned
  // bytes would stop short.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds the text of one rule with the quarantine action that matches any file containing marker.
std::string rule_on(const std::string& rule, const std::string& marker) {
  return "rule " + rule + " { meta: action = \"quarantine\" strings: $a = \"" + marker + "\" condition: $a }\n";
}

// Published rules installed beside the administrator's own, and every way a
// newer set can be wrong: each leaves the set in force as it was, with its
// version, and nothing of the refused one behind or outside the rules
// directory.
TEST(CheckUpdateRules, InstalledBesideLocalRulesAndBadSetsLeaveThemInForce) {
  FakeServer server;
  TempDir base, files;
  // This server_url has no path, so the offer lambda registers the manifest at kManifest
  // unprefixed.
  base.write("etc/config", "server_url=" + server.base_url() + "\n");
  const std::string local_marker = std::string("RUV-LOCAL-") + "MARKER-41", pub_marker = std::string("RUV-PUB-") + "MARKER-41",
                    next_marker = std::string("RUV-NEXT-") + "MARKER-41";
  // The administrator's own rule file sits directly in var/rules. Published sets are expected
  // under var/rules/published.
  base.write("var/rules/local.yar", rule_on("Local", local_marker));
  const fs::path rules = base.path() / "var/rules";
  // Serves the archive at a path derived from the version (2 gives /r2.tar.gz) and publishes a
  // manifest with the rules version, URL and digest. Every refused case below is offered as v2 at
  // the same path.
  auto offer = [&](int version, const std::string& archive, const std::string& digest) {
    const std::string path = "/r" + std::to_string(version) + ".tar.gz";
    server.serve_file(path, archive);
    server.on("GET", kManifest,
              {200, R"({"rules_version":)" + std::to_string(version) + R"(,"rules_url":")" + path +
                        R"(","rules_sha256":")" + digest + R"(","version":"0.1"})"});
  };
  // Which rule a file holding `marker` meets now, "" for none.
  auto found = [&](const std::string& marker) {
    // Scans a probe file containing the marker with JSON output and returns the text from "Rule."
    // up to the next quote, for example "Rule.office.Plain". If nothing matched it returns "".
    const fs::path f = files.write("probe.doc", "x " + marker + " y");
    RunResult r = testutil::run_agent({"--scan", f.string(), "--json"}, {.base = base.str()});
    const std::size_t at = r.out.find("Rule.");
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('"', at) - at);
  };

  const std::string good = targz({{"office.yar", rule_on("Plain", pub_marker)}});
  offer(1, good, sha256_hex(good));
  RunResult r = keyless(testutil::run_agent({"--check-update"}, {.base = base.str()}), base.path());
  // Two rules from two files: the local rule and the one published rule.
  EXPECT_TRUE(has(r.err, "cloud: rules updated to v1 (2 rules from 2 files)")) << r.err;
  EXPECT_TRUE(has(testutil::read_file(base.path() / "etc/config"), "rules_version=1"));
  EXPECT_EQ((std::vector<std::string>{"office.yar"}), listing(rules / "published"));
  EXPECT_EQ("Rule.office.Plain", found(pub_marker));
  EXPECT_EQ("Rule.local.Local", found(local_marker));
  // The rules directory after v1. Every refused case must leave this listing unchanged.
  const std::vector<std::string> in_force = listing(rules);

  struct Case {
    const char* name;
    std::string archive;
    const char* said;  // in the log
    std::string digest = "";  // "" : the archive's own
  };
  const std::string next = rule_on("Next", next_marker);
  // "damaged" keeps only the first 40 bytes of the archive. "too large" pads the rule with 17 <<
  // 20 = 17825792 spaces. "one namespace twice" uses a.yar and a.yara, which share the stem "a".
  const Case cases[] = {
      {"wrong digest", targz({{"next.yar", next}}), "cloud: rules archive hash mismatch", sha256_hex("other")},
      {"damaged", targz({{"next.yar", next}}).substr(0, 40), "rules refused"},
      {"not gzip", "plain text, not an archive", "rules refused"},
      {"a path outside", targz({{"../escape.yar", next}}), "is not a rule file with a plain name"},
      {"a directory part", targz({{"sub/next.yar", next}}), "is not a rule file with a plain name"},
      {"a link", targz({{"next.yar", "", AE_IFLNK, "/etc/passwd"}}), "is not a rule file with a plain name"},
      {"a directory", targz({{"next.yar", "", AE_IFDIR}}), "is not a rule file with a plain name"},
      {"hidden", targz({{".next.yar", next}}), "is not a rule file with a plain name"},
      {"not a rule file", targz({{"next.txt", next}}), "is not a rule file with a plain name"},
      {"named twice", targz({{"next.yar", next}, {"next.yar", next}}), "next.yar: named twice"},
      {"too large", targz({{"next.yar", next + std::string(17 << 20, ' ')}}), "more bytes than a rule set may hold"},
      {"empty", targz({}), "no rule file in the archive"},
      {"does not compile", targz({{"next.yar", next}, {"bad.yar", "rule Bad {\n condition: nosuch }\n"}}),
       "cloud: rules v2: published/bad.yar:2: undefined identifier \"nosuch\""},
      {"one namespace twice", targz({{"a.yar", next}, {"a.yara", next}}), "does not compile with the files before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unless a case gives its own digest, the archive's own digest is published, so the archive's
    // content decides the outcome, not the hash.
    offer(2, c.archive, c.digest.empty() ? sha256_hex(c.archive) : c.digest);
    r = keyless(testutil::run_agent({"--check-update"}, {.base = base.str()}), base.path());
    EXPECT_TRUE(has(r.err, c.said)) << r.err;
    EXPECT_FALSE(has(r.err, "rules updated")) << r.err;
    EXPECT_TRUE(has(testutil::read_file(base.path() / "etc/config"), "rules_version=1"));
    EXPECT_EQ(in_force, listing(rules));
    EXPECT_EQ((std::vector<std::string>{"office.yar"}), listing(rules / "published"));
    // The "../escape.yar" case must not create a file one level above var/rules.
    EXPECT_FALSE(fs::exists(base.path() / "var/escape.yar"));
    EXPECT_EQ("Rule.office.Plain", found(pub_marker));
    // No rule from a refused set may be in force; only the v1 published rule still matches.
    EXPECT_EQ("", found(next_marker));
  }

  // A good v2 replaces v1 whole.
  const std::string v2 = targz({{"next.yar", next}});
  offer(2, v2, sha256_hex(v2));
  r = keyless(testutil::run_agent({"--check-update"}, {.base = base.str()}), base.path());
  // Still two rules in total: the local rule and the new published one.
  EXPECT_TRUE(has(r.err, "cloud: rules updated to v2 (2 rules from 2 files)")) << r.err;
  EXPECT_EQ((std::vector<std::string>{"next.yar"}), listing(rules / "published"));
  EXPECT_EQ(in_force, listing(rules));
  EXPECT_EQ("Rule.next.Next", found(next_marker));
  EXPECT_EQ("", found(pub_marker));
}

TEST(CheckUpdate, UnreachableServerIsAWarning) {
  TempDir base;
  // unused_port gives a port nothing listens on, so the connection is refused. The check still
  // exits 0 with a single warning line.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testutil::unused_port());
  base.write("etc/config", "server_url=" + closed + "\n");
  RunResult r = testutil::run_agent({"--check-update"}, {.base = base.str()});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("no engine update\n", r.out);
  EXPECT_EQ("[halvern:WARN] cloud: cannot reach " + closed +
                "/ (connection refused): is ruvuvaro-server running, and is this its agents' port?\n",
            r.err);
}

// ---------------------------------------------------------------------------
// Engine stage

struct Member {
  std::string path;
  std::string content;
  // Executable by default. Each case that tests permissions lowers the mode itself.
  mode_t mode = 0755;
  // When set, the entry is a symbolic link and content and mode are ignored.
  std::string link;  // a symbolic link to this target instead of a file
};

// A new engine that answers --version with status 0; `tag` tells copies apart.
std::string engine_script(const std::string& tag) {
  // A shell script that prints a version line and exits 0 for --version and exits 3 for anything
  // else. The tag is written on a comment line, so two copies can be told apart by their bytes.
  return "#!/bin/sh\n# " + tag + "\n[ \"$1\" = --version ] && { echo 'Halvern 1.15.0 (linux)'; exit 0; }\nexit 3\n";
}

class CheckUpdateEngine : public ::testing::Test {
 protected:
  // Copies the built agent to work/bin/ruvuvaro with mode 0755 and keeps its bytes in original_,
  // so later checks can tell whether it was replaced.
  void SetUp() override {
    fs::create_directories(work_.path() / "bin");
    fs::copy_file(testutil::agent_exe(), target_);
    fs::permissions(target_, fs::perms(0755));
    original_ = testutil::read_file(target_);
    work_.write("base/etc/config", "server_url=" + server_.base_url() + "\n");
  }

  // Builds a package with tar from the members; returns its bytes.
  std::string package(const std::vector<Member>& members) {
    // Each call stages into a new stageN directory, so members from an earlier case never leak
    // into a later package.
    fs::path stage = work_.path() / ("stage" + std::to_string(++packages_));
    fs::create_directories(stage);
    for (const Member& m : members) {
      fs::path p = stage / m.path;
      fs::create_directories(p.parent_path());
      if (!m.link.empty()) {
        fs::create_symlink(m.link, p);
        continue;
      }
      testutil::write_file(p, m.content);
      fs::permissions(p, fs::perms(m.mode));
    }
    fs::path out = work_.path() / ("pkg" + std::to_string(packages_) + ".tar.gz");
    // Packs the stage directory as ".", so every member path in the archive begins with "./".
    RunResult r = testutil::run({kTar, "-czf", out.string(), "-C", stage.string(), "."}, {});
    EXPECT_EQ(0, r.status) << r.err;
    return testutil::read_file(out);
  }

  // Serves the package at /files/engine.tgz and publishes a manifest carrying only engine fields,
  // with the given version and digest.
  void offer(const std::string& version, const std::string& bytes, const std::string& digest) {
    server_.serve_file("/files/engine.tgz", bytes);
    server_.on("GET", kManifest,
               {200, R"({"version":")" + version + R"(","exe_url":"/files/engine.tgz","exe_sha256":")" + digest +
                         R"("})"});
  }

  // Runs the copy of the agent with --check-update; call inside a sandbox.
  RunResult check() {
    // Runs the copy at target_, so an update replaces that copy and not the test's own agent
    // binary.
    return keyless(testutil::run({target_.string(), "--check-update"}, {.base = (work_.path() / "base").string()}),
                   work_.path() / "base");
  }

  // Checks that the target is still the original and nothing was added.
  void expect_untouched() {
    EXPECT_TRUE(testutil::read_file(target_) == original_) << "target changed";
    // The bin directory must hold only the program: no .bak backup and no staged copy beside it.
    EXPECT_EQ(std::vector<std::string>{"ruvuvaro"}, listing(target_.parent_path()));
  }

  FakeServer server_;
  TempDir work_;
  // Initialised from work_, which is declared earlier and so constructed first.
  fs::path target_ = work_.path() / "bin/ruvuvaro";
  std::string original_;
  int packages_ = 0;
};

TEST_F(CheckUpdateEngine, PackagesAndTheirOutcome) {
  // The mount sandbox needs root, so this test is skipped otherwise.
  SKIP_UNLESS_ROOT();
  const std::string updated = "engine updated\n", none = "no engine update\n";
  const std::string fetching = info("cloud: downloading engine update v1.15.0");
  const std::string done = fetching + info("cloud: engine updated to v1.15.0 \u2014 restarting");
  const std::string unusable = fetching + err("cloud: update tarball had no usable binary");
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string out, err;
    std::string installed;  // expected new content, "" when nothing is installed
  };
  std::string deep;
  // 300 "d/" parts make a 600-character directory path, and it must still be removed after the
  // update.
  for (int i = 0; i < 300; ++i) deep += "d/";
  // The expected choices follow these cases: the name ruvuvaro wins over halvernd whatever their
  // depth; at equal depth the byte-wise smaller path wins ("a" over "b"); entries without execute
  // permission, links and directories are skipped. A candidate that fails --version leaves nothing
  // installed.
  const std::vector<Case> cases = {
      {"at the top", {{"ruvuvaro", engine_script("top")}}, updated, done, engine_script("top")},
      {"deep tree removed afterwards", {{"ruvuvaro", engine_script("top")}, {deep + "f", "x", 0644}}, updated, done,
       engine_script("top")},
      {"at pkg/bin", {{"pkg/bin/ruvuvaro", engine_script("deep")}}, updated, done, engine_script("deep")},
      {"old name only", {{"x/y/halvernd", engine_script("old")}}, updated, done, engine_script("old")},
      {"name before depth",
       {{"halvernd", engine_script("h")}, {"z/ruvuvaro", engine_script("r")}}, updated, done, engine_script("r")},
      {"byte order at one depth",
       {{"b/ruvuvaro", engine_script("b")}, {"a/ruvuvaro", engine_script("a")}}, updated, done, engine_script("a")},
      {"skips one without execute permission",
       {{"a/ruvuvaro", engine_script("a"), 0644}, {"b/ruvuvaro", engine_script("b")}}, updated, done,
       engine_script("b")},
      {"no execute permission", {{"ruvuvaro", engine_script("n"), 0644}}, none, unusable, ""},
      {"no executable", {{"README", "read me\n", 0644}}, none, unusable, ""},
      {"a link is no executable", {{"ruvuvaro", "", 0755, "/bin/sh"}}, none, unusable, ""},
      {"fails --version", {{"ruvuvaro", "#!/bin/sh\nexit 1\n"}}, none, unusable, ""},
      {"directory by the name", {{"ruvuvaro/x", "x", 0644}}, none, unusable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = package(c.members);
    offer("1.15.0", pkg, sha256_hex(pkg));
    // Inside the sandbox /tmp belongs to this test, so an empty listing proves every scratch file
    // was removed.
    testutil::run_in_sandbox([&] {
      RunResult r = check();
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(c.out, r.out);
      EXPECT_EQ(c.err, r.err);
      EXPECT_TRUE(listing("/tmp").empty()) << "left in /tmp: " << ::testing::PrintToString(listing("/tmp"));
    });
    if (c.installed.empty()) {
      expect_untouched();
      continue;
    }
    EXPECT_TRUE(c.installed == testutil::read_file(target_)) << "not the expected program";
    // The installed program must be 0755 whatever mode it had in the package.
    EXPECT_EQ(0755u, static_cast<unsigned>(fs::status(target_).permissions()));
    EXPECT_TRUE(testutil::read_file(work_.path() / "bin/ruvuvaro.bak") == original_) << "backup differs";
    EXPECT_EQ((std::vector<std::string>{"ruvuvaro", "ruvuvaro.bak"}), listing(target_.parent_path()));
    // Put the original back for the next case.
    fs::remove(work_.path() / "bin/ruvuvaro.bak");
    fs::copy_file(testutil::agent_exe(), target_, fs::copy_options::overwrite_existing);
  }
}

TEST_F(CheckUpdateEngine, FailuresBeforeInstalling) {
  SKIP_UNLESS_ROOT();
  const std::string fetching = info("cloud: downloading engine update v1.15.0");
  std::string good = package({{"ruvuvaro", engine_script("good")}});
  struct Case {
    const char* name;
    std::string version, bytes, digest;
    std::string err;
    std::size_t downloads;
  };
  const std::string junk = "this is not a gzip-compressed tar archive\n";
  const std::vector<Case> cases = {
      {"upper-case digest accepted", "1.15.0", good, upper(sha256_hex(good)),
       fetching + info("cloud: engine updated to v1.15.0 \u2014 restarting"), 1},
      {"digest mismatch", "1.15.0", good, sha256_hex(good + "x"), fetching + err("cloud: engine package hash mismatch"), 1},
      {"trailing blank", "1.15.0", good, sha256_hex(good) + " ", fetching + err("cloud: engine package hash mismatch"), 1},
      {"corrupt archive", "1.15.0", junk, sha256_hex(junk), fetching + err("cloud: could not extract update tarball"), 1},
      {"same version", "1.14.0.0", good, sha256_hex(good), "", 0},
      {"older version", "1.9.9", good, sha256_hex(good), "", 0},
      {"text version", "latest", good, sha256_hex(good), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.version, c.bytes, c.digest);
    server_.clear_requests();
    testutil::run_in_sandbox([&] {
      RunResult r = check();
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(c.err, r.err);
      EXPECT_TRUE(listing("/tmp").empty()) << "left in /tmp: " << ::testing::PrintToString(listing("/tmp"));
    });
    EXPECT_EQ(c.downloads, server_.requests("/files/engine.tgz").size());
    // This is the only case that installs. It is checked and restored here rather than through
    // expect_untouched.
    if (std::string(c.name) == "upper-case digest accepted") {
      EXPECT_TRUE(engine_script("good") == testutil::read_file(target_)) << "not the new program";
      fs::remove(work_.path() / "bin/ruvuvaro.bak");
      fs::copy_file(testutil::agent_exe(), target_, fs::copy_options::overwrite_existing);
      continue;
    }
    expect_untouched();
  }
}

TEST_F(CheckUpdateEngine, DownloadFailureSaysNoMore) {
  SKIP_UNLESS_ROOT();
  // The package path is not served, and a failed download adds nothing after the downloading line.
  server_.on("GET", kManifest, {200, R"({"version":"2.0","exe_url":"/gone.tgz","exe_sha256":"00"})"});
  testutil::run_in_sandbox([&] {
    RunResult r = check();
    EXPECT_EQ("no engine update\n", r.out);
    EXPECT_EQ(info("cloud: downloading engine update v2.0"), r.err);
    EXPECT_TRUE(listing("/tmp").empty());
  });
  expect_untouched();
}

TEST_F(CheckUpdateEngine, ReadOnlyTargetDirectoryKeepsTheOldProgram) {
  SKIP_UNLESS_ROOT();
  std::string pkg = package({{"ruvuvaro", engine_script("new")}});
  offer("1.15.0", pkg, sha256_hex(pkg));
  testutil::run_in_sandbox([&] {
    std::string dir = target_.parent_path().string();
    // Bind-mounts the bin directory onto itself and then remounts it read-only. Because this
    // happens inside the sandbox, the read-only mount ends with it.
    ASSERT_EQ(0, ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr));
    ASSERT_EQ(0, ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
    RunResult r = check();
    EXPECT_EQ("no engine update\n", r.out);
    // A directory that cannot be written is reported the same way as a package with no usable
    // binary.
    EXPECT_EQ(info("cloud: downloading engine update v1.15.0") + err("cloud: update tarball had no usable binary"),
              r.err);
    EXPECT_TRUE(listing("/tmp").empty());
  });
  expect_untouched();
}

TEST_F(CheckUpdateEngine, SignaturesAndEngineInOneCheck) {
  SKIP_UNLESS_ROOT();
  std::string pkg = package({{"ruvuvaro", engine_script("both")}});
  std::string db = std::string(kSigA) + " Both.Test\n";
  server_.serve_file("/files/engine.tgz", pkg);
  server_.serve_file("/files/sigs.db", db);
  // Offers newer signatures and a newer engine in one manifest. The log shows the signatures
  // handled first and the engine second.
  server_.on("GET", kManifest,
             {200, R"({"sigs_version":5,"sigs_url":"/files/sigs.db","sigs_sha256":")" + sha256_hex(db) +
                       R"(","version":"1.14.1","exe_url":"/files/engine.tgz","exe_sha256":")" + sha256_hex(pkg) +
                       R"("})"});
  testutil::run_in_sandbox([&] {
    RunResult r = check();
    EXPECT_EQ("engine updated\n", r.out);
    EXPECT_EQ(info("cloud: downloading signatures v5") + info("cloud: signatures updated to v5 (2 loaded)") +
                  info("cloud: downloading engine update v1.14.1") +
                  info("cloud: engine updated to v1.14.1 \u2014 restarting"),
              r.err);
  });
  // The signatures land under base/var even though the engine update restarts the program.
  EXPECT_EQ(db, testutil::read_file(work_.path() / "base/var/signatures.db"));
  EXPECT_TRUE(engine_script("both") == testutil::read_file(target_)) << "not the new program";
}


// Installs a copy of the agent at <work>/bin/ruvuvaro and returns a package
// holding `script` as the new executable.
std::string installed_copy_and_package(const TempDir& work, const std::string& script) {
  // Places the agent copy at bin/ruvuvaro and packs the script as the single top-level member
  // "ruvuvaro".
  fs::create_directories(work.path() / "bin");
  fs::copy_file(testutil::agent_exe(), work.path() / "bin/ruvuvaro");
  work.write("stage/ruvuvaro", script);
  fs::permissions(work.path() / "stage/ruvuvaro", fs::perms(0755));
  const std::string pkg_path = (work.path() / "pkg.tar.gz").string();
  EXPECT_EQ(0, testutil::run({kTar, "-czf", pkg_path, "-C", (work.path() / "stage").string(), "."}, {}).status);
  return testutil::read_file(pkg_path);
}

// A sleep duration no other test uses, to find its processes by.
std::string sleep_marker(int n) { return std::to_string(800000 + (::getpid() % 1000) * 10 + n); }

// Packages that unpack past the limits are stopped while tar runs, and leave
// nothing behind.
TEST_F(CheckUpdateEngine, PackageBombsAreStopped) {
  SKIP_UNLESS_ROOT();
  const std::string fetching = info("cloud: downloading engine update v1.15.0");
  const std::string failed = err("cloud: could not extract update tarball");
  std::vector<Member> many;
  // i from 0 to 10000 gives 10001 empty files, one more than the entry limit.
  for (int i = 0; i <= 10000; ++i) many.push_back({"m/" + std::to_string(i), "", 0644});
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string setting;  // update_unpack_max_mb
    std::string err;
  };
  // With an empty setting the 1 MiB floor applies. Setting "2" allows 2097152 bytes, which 3 MiB
  // of zeros exceeds. In "entries", 100 MB is ample, so only the entry count can trip.
  const std::vector<Case> cases = {
      // 64 MiB of zeros packs to some 64 KiB: four times that is below the 1 MiB floor.
      {"zeros", {{"ruvuvaro", engine_script("z")}, {"zeros", std::string(64 << 20, '\0'), 0644}}, "",
       fetching + warn("cloud: update package refused: unpacks to more than 1048576 bytes") + failed},
      {"zeros past the setting", {{"ruvuvaro", engine_script("z")}, {"zeros", std::string(3 << 20, '\0'), 0644}}, "2",
       fetching + warn("cloud: update package refused: unpacks to more than 2097152 bytes") + failed},
      {"entries", many, "100", fetching + warn("cloud: update package refused: holds more than 10000 entries") + failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The config is rewritten for each case with that case's update_unpack_max_mb, and the first
    // case gives it an empty value.
    work_.write("base/etc/config", "server_url=" + server_.base_url() + "\nupdate_unpack_max_mb=" + c.setting + "\n");
    std::string pkg = package(c.members);
    offer("1.15.0", pkg, sha256_hex(pkg));
    testutil::run_in_sandbox([&] {
      RunResult r = check();
      EXPECT_EQ("no engine update\n", r.out);
      EXPECT_EQ(c.err, r.err);
      EXPECT_TRUE(listing("/tmp").empty()) << "left in /tmp: " << ::testing::PrintToString(listing("/tmp"));
    });
    expect_untouched();
  }
}

// A candidate that starts a process in a session of its own and never
// answers --version is killed with everything it started, at the limit.
TEST_F(CheckUpdateEngine, HangingCandidateIsKilledWhole) {
  SKIP_UNLESS_ROOT();
  const std::string m1 = sleep_marker(1), m2 = sleep_marker(2);
  // Starts a sleep in a new session in the background, then replaces the shell with a second
  // sleep. The candidate never answers --version.
  std::string pkg = package({{"ruvuvaro", "#!/bin/sh\nsetsid /bin/sleep " + m1 + " &\nexec /bin/sleep " + m2 + "\n"}});
  offer("1.15.0", pkg, sha256_hex(pkg));
  testutil::run_in_sandbox([&] {
    RunResult r = check();
    EXPECT_EQ("no engine update\n", r.out);
    EXPECT_EQ(info("cloud: downloading engine update v1.15.0") + err("cloud: update tarball had no usable binary"),
              r.err);
    EXPECT_TRUE(listing("/tmp").empty()) << "left in /tmp: " << ::testing::PrintToString(listing("/tmp"));
  });
  // Both sleeps, including the one in its own session, must be gone within 2 seconds after the
  // check returns.
  EXPECT_TRUE(testutil::eventually(2000, [&] { return testutil::count_processes({"/bin/sleep", m1}) + testutil::count_processes({"/bin/sleep", m2}) == 0; }))
      << "the candidate's processes outlived the check";
  expect_untouched();
}

// An update killed while the candidate runs takes the candidate with it, and
// what it left (package, unpacked tree, the copy beside the program) goes at
// the next start.
TEST(CheckUpdateKilled, LeavesNoLitterAfterTheNextStart) {
  SKIP_UNLESS_ROOT();
  TempDir work;
  const fs::path bin = work.path() / "bin", target = bin / "ruvuvaro";
  const fs::path started = work.path() / "started";
  const std::string m = sleep_marker(3);
  // The script creates the started file, then leaves two sleeps with the same marker running, one
  // of them in its own session.
  const std::string pkg = installed_copy_and_package(
      work, "#!/bin/sh\n: > " + started.string() + "\nsetsid /bin/sleep " + m + " &\nexec /bin/sleep " + m + "\n");

  testutil::run_in_sandbox([&] {
    FakeServer server;
    server.serve_file("/files/engine.tgz", pkg);
    server.on("GET", kManifest,
              {200, R"({"version":"1.15.0","exe_url":"/files/engine.tgz","exe_sha256":")" + sha256_hex(pkg) + R"("})"});
    work.write("base/etc/config", "server_url=" + server.base_url() + "\n");
    const std::string base = (work.path() / "base").string();
    {
      testutil::AgentProcess agent;
      ASSERT_TRUE(agent.start({"--check-update"}, {.base = base, .exe = target.string()}));
      // Waits until the candidate has started and both sleeps are running, so the kill below lands
      // while the candidate runs.
      ASSERT_TRUE(testutil::eventually(10000, [&] { return fs::exists(started) && testutil::count_processes({"/bin/sleep", m}) == 2; }));
      agent.signal(SIGKILL);
      agent.wait_exit(5000);
    }
    // Killing the agent must also end both sleeps.
    EXPECT_TRUE(testutil::eventually(2000, [&] { return testutil::count_processes({"/bin/sleep", m}) == 0; }))
        << "the candidate outlived the agent";
    EXPECT_EQ(3u, listing("/tmp").size()) << ::testing::PrintToString(listing("/tmp"));  // package, tree, probe
    EXPECT_EQ(2u, listing(bin).size()) << ::testing::PrintToString(listing(bin));      // and the copy

    // With a 404 manifest the next run has nothing to update, so only its startup cleanup can
    // empty /tmp and bin.
    server.on("GET", kManifest, {404, ""});
    RunResult r = testutil::run({target.string(), "--check-update"}, {.base = base});
    EXPECT_EQ("no engine update\n", r.out);
    EXPECT_TRUE(listing("/tmp").empty()) << "left in /tmp: " << ::testing::PrintToString(listing("/tmp"));
  });
  // Once the sandbox has ended, the copy the killed update left beside the program is gone.
  EXPECT_EQ(std::vector<std::string>{"ruvuvaro"}, listing(bin));
}

// A running program whose file has been replaced (by a package upgrade, or by
// --check-update while the daemon runs) is updated where it is installed, not
// at the name the kernel gives the old file, "<path> (deleted)".
TEST(CheckUpdateReplacedProgram, IsUpdatedAtItsInstalledPath) {
  SKIP_UNLESS_ROOT();
  TempDir work;
  const fs::path bin = work.path() / "bin", target = bin / "ruvuvaro";
  const std::string pkg = installed_copy_and_package(work, engine_script("new"));

  testutil::run_in_sandbox([&] {
    FakeServer server;
    server.serve_file("/files/engine.tgz", pkg);
    FakeReply manifest{200, R"({"version":"1.15.0","exe_url":"/files/engine.tgz","exe_sha256":")" +
                                sha256_hex(pkg) + R"("})"};
    // The manifest reply is delayed by one second, which leaves time to replace the program file
    // while the check waits for it.
    manifest.delay_ms = 1000;
    server.on("GET", kManifest, manifest);
    work.write("base/etc/config", "server_url=" + server.base_url() + "\n");

    testutil::AgentProcess agent;
    ASSERT_TRUE(agent.start({"--check-update"}, {.base = (work.path() / "base").string(), .exe = target.string()}));
    // Waits until the manifest has been requested, so the replacement below happens while the
    // agent is already running.
    ASSERT_TRUE(testutil::eventually(5000, [&] { return !server.requests(kManifest).empty(); }));
    // Installed afresh under the same name while the check waits.
    fs::copy_file(testutil::agent_exe(), bin / "upgrade");
    // rename puts a new file at the target name. The running agent's own file becomes an unlinked
    // inode.
    fs::rename(bin / "upgrade", target);
    EXPECT_EQ(0, agent.wait_exit(20000));
    EXPECT_EQ(unsigned_line(work.path() / "base") + info("cloud: downloading engine update v1.15.0") +
                  info("cloud: engine updated to v1.15.0 \u2014 restarting"),
              agent.err());
  });
  // The update landed at bin/ruvuvaro and backed up whatever was there.
  EXPECT_EQ((std::vector<std::string>{"ruvuvaro", "ruvuvaro.bak"}), listing(bin));
  EXPECT_TRUE(engine_script("new") == testutil::read_file(target)) << "not the new program";
}

// Entries that another user planted under the names the update might use
// stay exactly as they were, and none of them is used.
TEST_F(CheckUpdateEngine, PlantedTmpEntriesAreLeftAlone) {
  SKIP_UNLESS_ROOT();
  std::string pkg = package({{"ruvuvaro", engine_script("real")}});
  offer("1.15.0", pkg, sha256_hex(pkg));
  fs::path victim = work_.write("victim", "precious\n");
  // User and group id used as the owner of every planted entry.
  const uid_t nobody = 65534;
  testutil::run_in_sandbox([&] {
    struct Planted {
      std::string path;
      struct stat st;
      std::string link;
    };
    std::vector<Planted> planted;
    auto plant = [&](const std::string& path) {
      Planted p{path, {}, {}};
      // lchown changes the owner of a link itself and leaves the victim alone. The lstat after it
      // records the state to compare against later.
      ASSERT_EQ(0, ::lchown(path.c_str(), nobody, nobody)) << path;
      ASSERT_EQ(0, ::lstat(path.c_str(), &p.st));
      if (S_ISLNK(p.st.st_mode)) p.link = fs::read_symlink(path).string();
      planted.push_back(p);
    };
    // The process ids the agent is likely to get, with every name the
    // update could have used for its package and scratch directory.
    long last = std::stol(testutil::read_file("/proc/sys/kernel/ns_last_pid"));
    for (long pid = last + 1; pid <= last + 300; ++pid) {
      // For each likely pid it plants three things: a link in place of the package, a directory
      // holding an executable candidate, and a link under a name with a six-character suffix.
      // Every one is owned by the other user.
      std::string stem = "/tmp/hlv-update-" + std::to_string(pid);
      ASSERT_EQ(0, ::symlink(victim.c_str(), (stem + ".tar.gz").c_str()));
      plant(stem + ".tar.gz");
      ASSERT_EQ(0, ::mkdir(stem.c_str(), 0777));
      testutil::write_file(stem + "/ruvuvaro", engine_script("planted"));
      ::chmod((stem + "/ruvuvaro").c_str(), 0777);
      plant(stem + "/ruvuvaro");
      plant(stem);
      ASSERT_EQ(0, ::symlink(victim.c_str(), (stem + "-AAAAAA").c_str()));
      plant(stem + "-AAAAAA");
    }
    std::vector<std::string> before = listing("/tmp");

    RunResult r = check();
    EXPECT_EQ("engine updated\n", r.out);
    // The /tmp listing is the same as before, so the update used none of these names and removed
    // everything it created.
    EXPECT_EQ(before, listing("/tmp"));
    for (const Planted& p : planted) {
      struct stat now;
      ASSERT_EQ(0, ::lstat(p.path.c_str(), &now)) << p.path;
      EXPECT_EQ(p.st.st_ino, now.st_ino) << p.path;
      EXPECT_EQ(p.st.st_mode, now.st_mode) << p.path;
      EXPECT_EQ(nobody, now.st_uid) << p.path;
      EXPECT_EQ(p.st.st_size, now.st_size) << p.path;
      // The modification time's nanoseconds are compared too, to catch any write to a planted
      // entry.
      EXPECT_EQ(p.st.st_mtim.tv_nsec, now.st_mtim.tv_nsec) << p.path;
      if (!p.link.empty()) {
        EXPECT_EQ(p.link, fs::read_symlink(p.path).string());
      }
      if (S_ISDIR(now.st_mode)) {
        // Each planted directory still holds only its planted candidate.
        EXPECT_EQ(std::vector<std::string>{"ruvuvaro"}, listing(p.path));
      }
    }
  });
  // Nothing was written through the links that point at the victim file.
  EXPECT_EQ("precious\n", testutil::read_file(victim));
  // The real package's program was installed, not the planted one.
  EXPECT_TRUE(engine_script("real") == testutil::read_file(target_)) << "not the new program";
}

}  // namespace
