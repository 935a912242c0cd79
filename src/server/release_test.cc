// Publishing with and without a key: the manifest and its signature as one
// snapshot on disk, the members signed agents require, taking over a
// directory of the older layout, and the private key files.
#include "server/release.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "cloud/update_manifest.h"
#include "core/fileutil.h"
#include "server/clock.h"
#include "server/publish.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

std::string sigs_db(int n) {
  return std::string(64, static_cast<char>('a' + n % 6)) + " Test.Sample" + std::to_string(n) + "\n";
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Release : public ::testing::Test {
 protected:
  std::string updates() const { return dir.str() + "/updates"; }
  int publish_sigs(int n, const Signer* s, std::string* why) {
    dir.write("in.db", sigs_db(n));
    std::int64_t version = 0;
    return publish_signatures(updates(), dir.str() + "/in.db", &version, why, s);
  }
  ManifestSnapshot snapshot() {
    Fd fd(open(updates().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ManifestSnapshot s;
    EXPECT_EQ(0, snapshot_read(fd.get(), &s));
    return s;
  }
  Signer new_key(const std::string& name) {
    std::string why;
    std::optional<Signer> s = signer_create(dir.str() + "/" + name, false, &why);
    EXPECT_TRUE(s) << why;
    return s ? *s : Signer{};
  }
  // The snapshot's members as a signed agent reads them, after checking
  // that `key` signed its exact bytes.
  SignedMembers verified(const ManifestSnapshot& s, const Signer& key) {
    std::string err;
    std::optional<Signature> sig = sign_parse_signature(s.signature, &err);
    EXPECT_TRUE(sig) << err;
    if (sig) {
      EXPECT_EQ(key.public_key.id, sig->key_id);
      EXPECT_EQ(SignVerdict::valid, sign_verify(key.public_key, s.manifest, *sig));
    }
    const SignedMembers sm = update_read_signed(s.manifest.c_str(), update_read_manifest(s.manifest.c_str()));
    EXPECT_EQ(nullptr, sm.fault) << s.manifest;
    EXPECT_STREQ("linux", sm.platform);
    return sm;
  }

  TempDir dir;
};

TEST_F(Release, SignedManifestAndSignatureAsOneSnapshot) {
  const Signer k = new_key("k.pem");
  const std::int64_t before = now_s();
  std::string why;
  ASSERT_EQ(0, publish_sigs(1, &k, &why)) << why;
  ManifestSnapshot s = snapshot();
  // The names a mirror serves lead to the same snapshot.
  EXPECT_EQ(s.manifest, testutil::read_file(updates() + "/manifest-linux.json"));
  EXPECT_EQ(s.signature, testutil::read_file(updates() + "/manifest-linux.json.sig"));
  SignedMembers sm = verified(s, k);
  EXPECT_GE(sm.serial, before) << "a serial is at least the time of signing";
  EXPECT_GE(sm.expires, before + kDefaultValiditySeconds);
  EXPECT_LE(sm.expires, now_s() + kDefaultValiditySeconds);
  EXPECT_EQ(static_cast<std::int64_t>(sigs_db(1).size()), sm.sigs_size);

  for (int n = 2; n <= 5; ++n) {
    const std::int64_t serial = sm.serial;
    ASSERT_EQ(0, publish_sigs(n, &k, &why)) << why;
    s = snapshot();
    sm = verified(s, k);
    EXPECT_GT(sm.serial, serial);
    EXPECT_TRUE(has(s.manifest, "\"sigs_version\":" + std::to_string(n) + ",")) << s.manifest;
  }
  EXPECT_EQ(2u, testutil::listing(updates() + "/.manifests").size()) << "the current snapshot and the one before";

  // Without the key, a signed feed is not replaced by an unsigned one.
  EXPECT_EQ(-1, publish_sigs(9, nullptr, &why));
  EXPECT_TRUE(has(why, "is signed (key " + k.public_key.id + ")")) << why;
  EXPECT_EQ(s.manifest, snapshot().manifest);
}

TEST_F(Release, UnsignedPublicationsCarryTheMembersWithoutExpiry) {
  std::string why;
  ASSERT_EQ(0, publish_sigs(1, nullptr, &why)) << why;
  const ManifestSnapshot s = snapshot();
  EXPECT_EQ("", s.signature);
  EXPECT_FALSE(fs::exists(updates() + "/manifest-linux.json.sig"));
  EXPECT_TRUE(has(s.manifest, R"({"platform":"linux","serial":)")) << s.manifest;
  EXPECT_FALSE(has(s.manifest, "expires")) << s.manifest;
  // A key given later signs from then on.
  const Signer k = new_key("k.pem");
  ASSERT_EQ(0, publish_sigs(2, &k, &why)) << why;
  verified(snapshot(), k);
}

TEST_F(Release, ResignKeepsWhatIsOffered) {
  const Signer k = new_key("k.pem");
  std::int64_t serial = 0, expires = 0;
  std::string why;
  EXPECT_EQ(-1, publish_resign(updates(), k, now_s(), &serial, &expires, &why));
  EXPECT_TRUE(has(why, "nothing is published")) << why;

  ASSERT_EQ(0, publish_sigs(1, &k, &why)) << why;
  const ManifestSnapshot before = snapshot();
  const SignedMembers old = verified(before, k);
  Signer shorter = k;
  shorter.validity_s = 3600;
  const std::int64_t at = now_s() + 100;
  ASSERT_EQ(0, publish_resign(updates(), shorter, at, &serial, &expires, &why)) << why;
  const ManifestSnapshot after = snapshot();
  const SignedMembers sm = verified(after, k);
  EXPECT_GT(sm.serial, old.serial);
  EXPECT_EQ(serial, sm.serial);
  EXPECT_EQ(at + 3600, sm.expires);
  EXPECT_EQ(expires, sm.expires);
  // Only the stamps differ.
  const std::string offer = before.manifest.substr(before.manifest.find("\"sigs_version\""));
  EXPECT_TRUE(after.manifest.ends_with(offer)) << after.manifest;
}

TEST_F(Release, OlderLayoutIsTakenOver) {
  const std::string db = sigs_db(7);
  const std::string pkg = "not really a package, but its size is known";
  dir.write("updates/sigs-7.db", db);
  dir.write("updates/engine.tar.gz", pkg);
  const std::string plain = R"({"sigs_version":7,"sigs_url":"/updates/sigs-7.db","sigs_sha256":")" +
                            testutil::sha256_hex(db) + R"(","version":"1.2.3","exe_url":"/updates/engine.tar.gz",)" +
                            R"("exe_sha256":")" + testutil::sha256_hex(pkg) + "\"}\n";
  dir.write("updates/manifest-linux.json", plain);
  ManifestSnapshot s = snapshot();
  EXPECT_EQ("", s.name);
  EXPECT_EQ(plain, s.manifest);
  EXPECT_EQ("", s.signature);

  const Signer k = new_key("k.pem");
  std::int64_t serial = 0, expires = 0;
  std::string why;
  ASSERT_EQ(0, publish_resign(updates(), k, now_s(), &serial, &expires, &why)) << why;
  EXPECT_TRUE(fs::is_symlink(updates() + "/manifest-linux.json")) << "the plain file became the link";
  s = snapshot();
  const SignedMembers sm = verified(s, k);
  EXPECT_EQ(static_cast<std::int64_t>(db.size()), sm.sigs_size);
  EXPECT_EQ(static_cast<std::int64_t>(pkg.size()), sm.exe_size);
  const UpdateManifest m = update_read_manifest(s.manifest.c_str());
  EXPECT_EQ(7, m.sigs_version);
  EXPECT_STREQ("1.2.3", m.version);

  // A manifest naming a file that is not there is not signed again.
  fs::remove(updates() + "/engine.tar.gz");
  fs::remove(updates() + "/.current");
  fs::remove(updates() + "/manifest-linux.json");
  dir.write("updates/manifest-linux.json", plain);
  EXPECT_EQ(-1, publish_resign(updates(), k, now_s(), &serial, &expires, &why));
  EXPECT_TRUE(has(why, "names /updates/engine.tar.gz, which is not in")) << why;
}

TEST(ReleaseKeys, PrivateKeyFiles) {
  TempDir dir;
  const std::string path = dir.str() + "/key.pem";
  std::string why;
  std::optional<Signer> made = signer_create(path, false, &why);
  ASSERT_TRUE(made) << why;
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(geteuid(), st.st_uid);
  std::optional<Signer> loaded = signer_load(path, &why);
  ASSERT_TRUE(loaded) << why;
  EXPECT_EQ(made->public_key.id, loaded->public_key.id);

  // An existing key stays unless forced.
  const std::string pem = testutil::read_file(path);
  EXPECT_FALSE(signer_create(path, false, &why));
  EXPECT_TRUE(has(why, "exists")) << why;
  EXPECT_EQ(pem, testutil::read_file(path));
  std::optional<Signer> forced = signer_create(path, true, &why);
  ASSERT_TRUE(forced) << why;
  EXPECT_NE(made->public_key.id, forced->public_key.id);
  EXPECT_EQ(forced->public_key.id, signer_load(path, &why)->public_key.id);
  EXPECT_EQ(1u, testutil::listing(dir.path()).size()) << "no temporary file left";

  struct Case {
    const char* name;
    std::string content;  // "" for a directory
    mode_t mode;
    const char* why;
  };
  const Case cases[] = {
      {"readable by the group", pem, 0640, "make it mode 0600"},
      {"writable by others", pem, 0602, "make it mode 0600"},
      {"not a key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600, "is not usable"},
      {"a directory", "", 0700, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / c.name;
    if (c.content.empty()) fs::create_directory(p);
    else testutil::write_file(p, c.content);
    ASSERT_EQ(0, chmod(p.c_str(), c.mode));
    EXPECT_FALSE(signer_load(p.string(), &why));
    EXPECT_TRUE(has(why, c.why)) << why;
  }
  EXPECT_FALSE(signer_load(dir.str() + "/missing.pem", &why));
  EXPECT_TRUE(has(why, "cannot read the signing key")) << why;
}

}  // namespace
