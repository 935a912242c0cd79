// Signed updates end to end: the built agent, with trusted keys, against a
// test server serving crafted manifests, signatures and files. Keys and
// signatures are made here with OpenSSL, apart from the agent's own code.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "fake_server.h"
#include "test_util.h"
#include "core/hex.h"

namespace {

namespace fs = std::filesystem;
using testutil::FakeReply;
using testutil::FakeServer;
using testutil::RunResult;
using testutil::TempDir;
using testutil::listing;
using testutil::sha256_hex;

// The agent fetches the manifest and its detached signature from these paths on the server it is
// pointed at.
constexpr char kManifest[] = "/updates/manifest-linux.json";
constexpr char kSig[] = "/updates/manifest-linux.json.sig";

std::string hex(const unsigned char* p, std::size_t n) { return hex_encode(p, n); }

std::string base64(const unsigned char* p, std::size_t n) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a NUL. The buffer has
  // that size and is cut to the returned length. A 32-byte key gives 44 characters, a 64-byte
  // signature 88.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n))));
  return out;
}

// A test key pair, made fresh for each run.
class TestKey {
 public:
  // The key id is the first 16 hex digits of SHA-256 over the raw 32-byte public key, the same id
  // the recipe test computes with openssl, tail, sha256sum and cut.
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    std::size_t len = sizeof raw_;
    EVP_PKEY_get_raw_public_key(key_.get(), raw_, &len);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_Digest(raw_, sizeof raw_, md, &md_len, EVP_sha256(), nullptr);
    id_ = hex(md, md_len).substr(0, 16);
  }
  const std::string& id() const { return id_; }
  // No trailing newline; callers join key lines with their own newlines.
  std::string key_line() const { return "ed25519 " + id_ + " " + base64(raw_, sizeof raw_); }
  // The signature file for `message`.
  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    // A null digest is what Ed25519 signing needs: the whole message is signed in one
    // EVP_DigestSign call, giving a 64-byte signature.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return "ed25519 " + id_ + " " + base64(sig, len) + "\n";
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  unsigned char raw_[32] = {};
  std::string id_;
};

// The agent's info log-line format, for exact stderr comparisons.
std::string info(const std::string& line) { return "[halvern:INF] " + line + "\n"; }

// A release: a signature database and an engine package.
struct Release {
  std::int64_t sigs_version;
  std::string db, pkg, version;
};

// The manifest's members in order; values are JSON text.
using Members = std::vector<std::pair<std::string, std::string>>;

// out.size() > 1 is true once a member follows "{", so commas go between members only. The
// trailing newline is part of the text that gets signed.
std::string json(const Members& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return out + "}\n";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

Members manifest_of(const Release& r, std::int64_t serial) {
  // expires = issued + 14 × 86400 = issued + 1,209,600 s.
  const std::int64_t now = std::time(nullptr);
  return {{"format", "2"},
          {"platform", quoted("linux")},
          {"serial", std::to_string(serial)},
          {"issued", std::to_string(now)},
          {"expires", std::to_string(now + 14 * 86400)},
          {"sigs_version", std::to_string(r.sigs_version)},
          {"sigs_url", quoted("/files/sigs-" + std::to_string(r.sigs_version) + ".db")},
          {"sigs_sha256", quoted(sha256_hex(r.db))},
          {"sigs_size", std::to_string(r.db.size())},
          {"version", quoted(r.version)},
          {"exe_url", quoted("/files/engine-" + r.version + ".tgz")},
          {"exe_sha256", quoted(sha256_hex(r.pkg))},
          {"exe_size", std::to_string(r.pkg.size())}};
}

// Only replaces members already present; a key that is missing is not added.
void set(Members& m, const std::string& key, const std::string& value) {
  for (auto& kv : m) {
    if (kv.first == key) kv.second = value;
  }
}

std::string engine_script(const std::string& tag) {
  // The tag also goes into a comment line, so the scripts for different versions differ in their
  // bytes, not just in their output.
  return "#!/bin/sh\n# " + tag + "\n[ \"$1\" = --version ] && { echo 'Halvern " + tag + "'; exit 0; }\nexit 3\n";
}

class SignedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_.path() / "bin");
    // Each release's package is built by overwriting the same stage file and pkg.tgz, then read
    // back into the release before the next iteration overwrites them.
    for (Release* r : {&r1_, &r2_}) {
      work_.write("stage/ruvuvaro", engine_script(r->version));
      fs::permissions(work_.path() / "stage/ruvuvaro", fs::perms(0755));
      const std::string pkg_path = (work_.path() / "pkg.tgz").string();
      EXPECT_EQ(0, testutil::run({"/usr/bin/tar", "-czf", pkg_path, "-C", (work_.path() / "stage").string(), "."}, {})
                       .status);
      r->pkg = testutil::read_file(pkg_path);
    }
  }

  // Puts the agent's state back: old program and database, keys, serial.
  void reset(const std::string& keys, const std::string& stored_serial) {
    // Every case starts from the built agent binary, no .bak copy, signatures v3 and the old
    // database. The stored serial is written only for k1's id, and only when one is given.
    fs::copy_file(testutil::agent_exe(), target_, fs::copy_options::overwrite_existing);
    fs::permissions(target_, fs::perms(0755));
    fs::remove(work_.path() / "bin/ruvuvaro.bak");
    std::string config = "server_url=" + url_ + "\nsigs_version=3\ninstall_id=host-1\ntoken=t0k\n";
    if (!stored_serial.empty()) config += "update_serial_" + k1_.id() + "=" + stored_serial + "\n";
    work_.write("base/etc/config", config);
    work_.write("base/etc/update-keys", keys);
    fs::permissions(work_.path() / "base/etc/update-keys", fs::perms(0644));
    work_.write("base/var/signatures.db", old_db_);
  }

  std::string config() const { return testutil::read_file(work_.path() / "base/etc/config"); }
  std::string state() const {
    const std::string c = config();
    const std::size_t at = c.find("update_state=");
    return at == std::string::npos ? "" : c.substr(at + 13, c.find('\n', at) - at - 13);
  }

  TempDir work_;
  fs::path target_ = work_.path() / "bin/ruvuvaro";
  std::string url_;
  TestKey k1_, k2_, stranger_;
  // The installed database before any update; refused cases must leave exactly this in place.
  const std::string old_db_ = std::string(64, 'a') + " Old.Entry\n";
  // Databases of the same size, so that only their digests tell them apart.
  Release r1_{5, std::string(64, 'b') + " Release.One\n" + std::string(64, 'e') + " Release.One.B\n", "", "1.15.0"};
  Release r2_{6, std::string(64, 'c') + " Release.Two\n" + std::string(64, 'd') + " Release.Two.B\n", "", "1.16.0"};
};

// The attacks of a secure updater's threat list, one row each: only the
// valid rows install anything; every other row installs nothing, leaves no
// file behind and says which check failed, in the log and in the state the
// next heartbeat reports.
TEST_F(SignedUpdate, EveryAttackInstallsNothingAndSaysWhy) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* name;
    std::function<void(FakeServer&, Members&, const TestKey*&)> craft;  // server, manifest, signer
    std::string state;        // expected update_state; "ok" installs release two
    // Manifests carry serial 11, one above this default, so they count as newer.
    std::string stored_serial = "10";
    // Applied after signing: to the members (the text is rendered again)...
    std::function<void(Members&)> splice = {};
    // ...or to the signed text itself.
    std::function<void(std::string&)> tamper = {};
  };
  const auto none = [](FakeServer&, Members&, const TestKey*&) {};
  // Worked numbers: with 10 stored, serial 10 is accepted and 9 is a rollback. Expiry 1800 s in
  // the past falls within the hour of skew, while 7200 s does not. sigs_size one below the real
  // size means the download is larger than stated, and exe_size one above means the package comes
  // up short.
  const std::vector<Case> cases = {
      {"valid", none, "ok"},
      {"valid, signed by the next key", [&](FakeServer&, Members&, const TestKey*& k) { k = &k2_; }, "ok"},
      {"serial equal to the highest seen", [](FakeServer&, Members& m, const TestKey*&) { set(m, "serial", "10"); },
       "ok"},
      {"expired, within the hour of clock skew",
       [](FakeServer&, Members& m, const TestKey*&) { set(m, "expires", std::to_string(std::time(nullptr) - 1800)); },
       "ok"},
      {"one byte of the manifest changed", none, "signature invalid", "10", {},
       [](std::string& text) { text[text.find("1.16.0") + 5] = '1'; }},
      {"signed by an unknown key", [&](FakeServer&, Members&, const TestKey*& k) { k = &stranger_; }, "unknown key"},
      {"expired", [](FakeServer&, Members& m, const TestKey*&) { set(m, "expires", std::to_string(std::time(nullptr) - 7200)); },
       "expired"},
      {"serial lower (rollback)", [](FakeServer&, Members& m, const TestKey*&) { set(m, "serial", "9"); }, "rollback"},
      {"other platform", [](FakeServer&, Members& m, const TestKey*&) { set(m, "platform", quoted("windows")); },
       "wrong platform"},
      {"no serial",
       [](FakeServer&, Members& m, const TestKey*&) { std::erase_if(m, [](auto& kv) { return kv.first == "serial"; }); },
       "manifest invalid"},
      {"database larger than stated",
       [&](FakeServer&, Members& m, const TestKey*&) { set(m, "sigs_size", std::to_string(r2_.db.size() - 1)); },
       "size mismatch"},
      {"package smaller than stated",
       [&](FakeServer&, Members& m, const TestKey*&) { set(m, "exe_size", std::to_string(r2_.pkg.size() + 1)); },
       "size mismatch"},
      {"package streamed without end",
       [](FakeServer& s, Members&, const TestKey*&) {
         FakeReply endless;
         // 2^40 bytes announced, far more than exe_size, so the agent must stop reading at the
         // size the manifest states.
         endless.declared_length = std::int64_t{1} << 40;
         s.on("GET", "/files/engine-1.16.0.tgz", endless);
       },
       "size mismatch"},
      {".sig missing", [](FakeServer& s, Members&, const TestKey*&) { s.on("GET", kSig, {404, "not found"}); },
       "signature missing"},
      {".sig of 63 bytes",
       [&](FakeServer& s, Members&, const TestKey*&) {
         // 63 zero bytes make a signature one byte short of Ed25519's 64, so it must be rejected
         // as malformed.
         unsigned char sig[63] = {};
         s.on("GET", kSig, {200, "ed25519 " + k1_.id() + " " + base64(sig, sizeof sig) + "\n"});
       },
       "signature malformed"},
      {".sig of 65 bytes",
       [&](FakeServer& s, Members&, const TestKey*&) {
         // 65 bytes, one too many, is likewise malformed.
         unsigned char sig[65] = {};
         s.on("GET", kSig, {200, "ed25519 " + k1_.id() + " " + base64(sig, sizeof sig) + "\n"});
       },
       "signature malformed"},
      {".sig not a signature", [](FakeServer& s, Members&, const TestKey*&) { s.on("GET", kSig, {200, "<html>"}); },
       "signature malformed"},
      // Release two's signature over release two's engine and release one's database.
      {"mix-and-match: database of release one, engine of release two", none, "signature invalid", "10",
       [&](Members& m) {
         // Swapped in after signing: every sigs_* member becomes release one's. The databases have
         // equal sizes, so only the changed url, hash and version break the signature.
         for (const auto& kv : manifest_of(r1_, 11)) {
           if (kv.first.starts_with("sigs_")) set(m, kv.first, kv.second);
         }
       }},
      {"mix-and-match: release one's database served under release two's name",
       [&](FakeServer& s, Members&, const TestKey*&) { s.serve_file("/files/sigs-6.db", r1_.db); }, "hash mismatch"},
  };

  testutil::run_in_sandbox([&] {
    FakeServer server;
    url_ = server.base_url();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The keys file has a comment line between the two keys, which the agent must accept.
      reset(k1_.key_line() + "\n# the next key\n" + k2_.key_line() + "\n", c.stored_serial);
      // Both releases' files are served, so the mix-and-match cases can reach release one's files.
      for (const Release& r : {r1_, r2_}) {
        server.serve_file("/files/sigs-" + std::to_string(r.sigs_version) + ".db", r.db);
        server.serve_file("/files/engine-" + r.version + ".tgz", r.pkg);
      }
      Members m = manifest_of(r2_, 11);
      const TestKey* signer = &k1_;
      // craft may change the manifest, the signer or server routes. The signature is then made
      // over the rendered text, so later splice and tamper changes invalidate it.
      c.craft(server, m, signer);
      std::string text = json(m);
      const std::string sig = signer->sign(text);
      if (c.splice) {
        c.splice(m);
        text = json(m);
      }
      // The "one byte" case turns the last digit of "1.16.0" into 1, giving "1.16.1".
      if (c.tamper) c.tamper(text);
      server.on("GET", kManifest, {200, text});
      // Registering the signature route here would override the route each ".sig" case set up in
      // craft, so those cases are skipped by name.
      if (!std::string(c.name).starts_with(".sig")) server.on("GET", kSig, {200, sig, "text/plain"});  // else scripted

      RunResult r = testutil::run({target_.string(), "--check-update"}, {.base = (work_.path() / "base").string()});
      EXPECT_EQ(c.state, state());
      // Each case, installed or refused, must leave /tmp empty.
      EXPECT_TRUE(listing("/tmp").empty()) << "left in /tmp: " << ::testing::PrintToString(listing("/tmp"));
      EXPECT_FALSE(fs::exists(work_.path() / "base/var/signatures.db.new"));
      if (c.state == "ok") {
        EXPECT_EQ("engine updated\n", r.out);
        EXPECT_EQ(info("cloud: downloading signatures v6") + info("cloud: downloading engine update v1.16.0") +
                      info("cloud: signatures updated to v6 (3 loaded)") +
                      info("cloud: engine updated to v1.16.0 \u2014 restarting"),
                  r.err);
        EXPECT_EQ(r2_.db, testutil::read_file(work_.path() / "base/var/signatures.db"));
        EXPECT_TRUE(engine_script("1.16.0") == testutil::read_file(target_)) << "not the new program";
        // The expected serial comes from the manifest as crafted (10 for the "equal" case) and is
        // stored under the id of whichever key signed it.
        const std::string serial = std::find_if(m.begin(), m.end(), [](auto& kv) { return kv.first == "serial"; })->second;
        EXPECT_NE(std::string::npos, config().find("update_serial_" + signer->id() + "=" + serial + "\n"));
        continue;
      }
      EXPECT_EQ("no engine update\n", r.out);
      // One error, naming the check; download lines may come before it.
      const std::string refused = "[halvern:ERR] cloud: update refused: " + c.state;
      EXPECT_NE(std::string::npos, r.err.find(refused)) << r.err;
      // The first and last positions of the error tag coincide only when exactly one error line
      // was logged.
      EXPECT_EQ(r.err.find("[halvern:ERR]"), r.err.rfind("[halvern:ERR]")) << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("updated")) << r.err;
      EXPECT_EQ(old_db_, testutil::read_file(work_.path() / "base/var/signatures.db"));
      EXPECT_TRUE(testutil::read_file(testutil::agent_exe()) == testutil::read_file(target_)) << "target changed";
      // Only the program remains in bin, with no backup or partial file beside it.
      EXPECT_EQ(std::vector<std::string>{"ruvuvaro"}, listing(work_.path() / "bin"));
      EXPECT_NE(std::string::npos, config().find("sigs_version=3\n"));
    }

    // The next heartbeat tells the server the last state.
    server.on_post("/api/heartbeat", R"({"ok":true})");
    RunResult hb = testutil::run({target_.string(), "--heartbeat"}, {.base = (work_.path() / "base").string()});
    EXPECT_EQ(0, hb.status) << hb.err;
    std::vector<testutil::FakeRequest> beats = server.requests("/api/heartbeat");
    ASSERT_EQ(1u, beats.size());
    EXPECT_NE(std::string::npos, beats[0].body.find(R"(,"update_state":"hash mismatch",)")) << beats[0].body;
  });
}

// The commands the README gives for keys and signatures, as an
// administrator would run them on a release machine.
TEST(SignedUpdateRecipe, KeysAndSignaturesMadeWithTheOpensslCommand) {
  TempDir work;
  FakeServer server;
  const std::string db = std::string(64, 'f') + " Recipe.Entry\n";
  server.serve_file("/files/sigs.db", db);
  const std::int64_t now = std::time(nullptr);
  // The manifest has no engine members, so the agent updates signatures only and reports no engine
  // update.
  work.write("manifest-linux.json", json({{"platform", quoted("linux")},
                                          {"serial", "1"},
                                          {"expires", std::to_string(now + 86400)},
                                          {"sigs_version", "2"},
                                          {"sigs_url", quoted("/files/sigs.db")},
                                          {"sigs_sha256", quoted(sha256_hex(db))},
                                          {"sigs_size", std::to_string(db.size())}}));
  // set -e stops at the first failing command. The last 32 bytes of the DER public key are the raw
  // key, so id and pub match TestKey's, and base64 -w0 keeps the signature on one line.
  RunResult made = testutil::run_sh(
      "set -e\n"
      "openssl genpkey -algorithm ed25519 -out update-key.pem\n"
      "chmod 600 update-key.pem\n"
      "id=$(openssl pkey -in update-key.pem -pubout -outform DER | tail -c 32 | sha256sum | cut -c1-16)\n"
      "pub=$(openssl pkey -in update-key.pem -pubout -outform DER | tail -c 32 | base64)\n"
      "echo \"ed25519 $id $pub\" > update-keys\n"
      "sig=$(openssl pkeyutl -sign -inkey update-key.pem -rawin -in manifest-linux.json | base64 -w0)\n"
      "echo \"ed25519 $id $sig\" > manifest-linux.json.sig\n",
      {.cwd = work.str()});
  ASSERT_EQ(0, made.status) << made.err;
  work.write("base/etc/config", "server_url=" + server.base_url() + "\n");
  fs::copy_file(work.path() / "update-keys", work.path() / "base/etc/update-keys");
  server.on("GET", kManifest, {200, testutil::read_file(work.path() / "manifest-linux.json")});
  server.on("GET", kSig, {200, testutil::read_file(work.path() / "manifest-linux.json.sig")});

  RunResult r = testutil::run_agent({"--check-update"}, {.base = (work.path() / "base").string()});
  EXPECT_EQ("no engine update\n", r.out);
  EXPECT_EQ(info("cloud: downloading signatures v2") + info("cloud: signatures updated to v2 (2 loaded)"), r.err);
  EXPECT_EQ(db, testutil::read_file(work.path() / "base/var/signatures.db"));
}

}  // namespace
