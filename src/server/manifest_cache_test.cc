// The manifest and its signature as the server hands them out: from one
// snapshot, and to each client the signature of the manifest it was given,
// while publications replace them (also run under ThreadSanitizer).
#include "server/manifest_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "server/clock.h"
#include "server/publish.h"
#include "test_util.h"

namespace {

using testutil::TempDir;

class ManifestCacheTest : public ::testing::Test {
 protected:
  std::string updates() const { return dir.str() + "/updates"; }
  void publish(const Signer* s) {
    dir.write("in.db", std::string(64, 'c') + " Test.Sample\n");
    std::int64_t version = 0;
    std::string why;
    ASSERT_EQ(0, publish_signatures(updates(), dir.str() + "/in.db", &version, &why, s)) << why;
  }
  void resign() {
    std::int64_t serial = 0, expires = 0;
    std::string why;
    ASSERT_EQ(0, publish_resign(updates(), key, now_s(), &serial, &expires, &why)) << why;
  }
  bool pair_verifies(const std::string& manifest, const std::string& sig_text) {
    std::string err;
    std::optional<Signature> sig = sign_parse_signature(sig_text, &err);
    return sig && sign_verify(key.public_key, manifest, *sig) == SignVerdict::valid;
  }
  Signer make_key() {
    std::string why;
    std::optional<Signer> s = signer_create(dir.str() + "/key.pem", false, &why);
    EXPECT_TRUE(s) << why;
    return s ? *s : Signer{};
  }

  TempDir dir;
  Signer key = make_key();
};

TEST_F(ManifestCacheTest, AnswersByLayout) {
  ManifestCache cache(updates());
  using K = ManifestCache::Kind;
  using A = ManifestCache::Answer;
  // Nothing published, then a plain manifest of the older layout: files.
  EXPECT_EQ(A::files, cache.serve(K::manifest, "a").what);
  dir.write("updates/manifest-linux.json", "{}\n");
  EXPECT_EQ(A::files, cache.serve(K::manifest, "a").what);
  EXPECT_EQ(A::files, cache.serve(K::signature, "a").what);
  // An unsigned snapshot: no signature.
  publish(nullptr);
  A a = cache.serve(K::manifest, "a");
  EXPECT_EQ(A::found, a.what);
  EXPECT_EQ(testutil::read_file(updates() + "/manifest-linux.json"), a.body);
  EXPECT_EQ(A::missing, cache.serve(K::signature, "a").what);
  // Signed.
  publish(&key);
  a = cache.serve(K::manifest, "a");
  const A s = cache.serve(K::signature, "a");
  ASSERT_EQ(A::found, s.what);
  EXPECT_TRUE(pair_verifies(a.body, s.body));
}

TEST_F(ManifestCacheTest, EachClientGetsTheSignatureOfItsManifest) {
  using K = ManifestCache::Kind;
  publish(&key);
  ManifestCache cache(updates());
  const std::string first = cache.serve(K::manifest, "10.0.0.1").body;
  resign();
  // 10.0.0.1 was given the first manifest: its signature still comes with
  // it; a client that fetches now gets the new pair.
  EXPECT_TRUE(pair_verifies(first, cache.serve(K::signature, "10.0.0.1").body));
  const std::string second = cache.serve(K::manifest, "10.0.0.2").body;
  EXPECT_NE(first, second);
  EXPECT_TRUE(pair_verifies(second, cache.serve(K::signature, "10.0.0.2").body));
  EXPECT_TRUE(pair_verifies(second, cache.serve(K::signature, "10.0.0.3").body)) << "no pin: the current pair";
  // Its next check takes the new manifest, and its signature.
  EXPECT_EQ(second, cache.serve(K::manifest, "10.0.0.1").body);
  EXPECT_TRUE(pair_verifies(second, cache.serve(K::signature, "10.0.0.1").body));
}

TEST_F(ManifestCacheTest, PairsStayMatchedWhilePublishing) {
  using K = ManifestCache::Kind;
  publish(&key);
  ManifestCache cache(updates());
  constexpr int kClients = 4;
  constexpr int kPublications = 40;
  std::atomic<bool> done{false};
  std::atomic<int> mismatched{0};
  std::vector<std::set<std::string>> seen(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string peer = "10.0.0." + std::to_string(i);
      while (!done) {
        const ManifestCache::Answer m = cache.serve(K::manifest, peer);
        std::this_thread::yield();  // a publication may come between the two
        const ManifestCache::Answer s = cache.serve(K::signature, peer);
        if (!pair_verifies(m.body, s.body)) ++mismatched;
        seen[i].insert(m.body);
      }
    });
  }
  for (int n = 0; n < kPublications; ++n) resign();
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(0, mismatched.load());
  for (const auto& s : seen) EXPECT_GT(s.size(), 1u) << "the clients saw publications come";
}

}  // namespace
