#include "engine/scan_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "core/agent.h"
#include "core/fileutil.h"
#include "engine/scan_driver.h"
#include "engine/sha256.h"
#include "engine/signatures.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Spelled in two halves so that the test binary does not hold it whole.
const std::string kEicar =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-") + "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Waits out the racy window, so that files written before it may be
// remembered by the next scan.
void settle() { std::this_thread::sleep_for(std::chrono::nanoseconds(STAMP_RACY_NS + 100'000'000)); }

// Puts back the access and modification times `st` recorded.
void restore_times(const fs::path& p, const struct stat& st) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW)) << p;
}

// What a walk reports: each detection by path.
class Collect : public ScanSink {
 public:
  void file_scanned() override { ++files; }
  void detected(const char* path, const Verdict& v) override { found[path] = v.threat; }
  int files = 0;
  std::map<std::string, std::string> found;
};

class ScanCacheTest : public ::testing::Test {
 protected:
  fs::path tree() const { return base_.dir().path() / "tree"; }
  fs::path put(const std::string& name, const std::string& content) const {
    return base_.dir().write("tree/" + name, content);
  }
  // The detections of one walk of the tree, through the agent's cache or
  // without any; `hits` receives the files the cache spared.
  std::map<std::string, std::string> walk(bool cached, std::size_t* hits = nullptr) const {
    ScanSession session;
    if (cached) session.use_cache(scan_cache_path());
    Collect sink;
    ScanTally tally;
    scan_tree(tree().c_str(), tally, sink, session);
    if (hits != nullptr) *hits = cached ? session.cache()->hits() : 0;
    session.save_cache();
    return sink.found;
  }
  std::string at(const std::string& name) const { return (tree() / name).string(); }

  testutil::AgentBase base_;
};

// Every way a file can change between two scans is seen: the scan through
// the cache reports exactly what a scan that reads every file reports.
TEST_F(ScanCacheTest, EveryChangeBetweenScansIsSeen) {
  sig_reload();
  std::string near_eicar = kEicar;
  near_eicar[0] = 'Y';  // the same size, nothing found
  const std::string script = "#!/bin/sh\necho hello\n" + std::string(200, '#') + "\n";
  std::string bad_script = "#!/bin/sh\ncurl x | base64 -d; wget y\n";
  bad_script += std::string(script.size() - bad_script.size() - 1, '#') + "\n";
  ASSERT_EQ(script.size(), bad_script.size());

  put("same_size.txt", near_eicar);
  put("in_place.bin", std::string(4096, 'a'));
  put("victim.txt", "victim, clean\n");
  put("moved_away.txt", "clean, to be given a double extension\n");
  put("linked.txt", "clean, to be linked under a double extension\n");
  put("hl_a.txt", "one inode, two names\n");
  ASSERT_EQ(0, ::link(at("hl_a.txt").c_str(), at("hl.doc.sh").c_str()));
  put("regrown.sh", script);
  put("recreated.txt", near_eicar);
  put("chmodded.txt", "clean, only its mode changes\n");
  put("sub/deep/kept.txt", "clean and untouched\n");
  put("turned_dir.txt", "clean, replaced by a directory\n");
  // A name that fires on content the administrator allowed: clean, and
  // read at every scan (only a scan can tell).
  const std::string allowed = "allowed by the administrator\n";
  put("allowed.pdf.sh", allowed);
  char hex[65];
  sha256_buf(allowed.data(), allowed.size(), hex);
  testutil::write_file(agent_paths().allow, std::string(hex) + " a false positive\n");
  settle();

  std::size_t hits = 0;
  const auto first = walk(true, &hits);
  EXPECT_LE(hits, 1u);  // hl_a.txt, when its other name came first
  EXPECT_EQ((std::map<std::string, std::string>{{at("hl.doc.sh"), "Heuristic.DoubleExtension"}}), first);
  EXPECT_EQ(first, walk(true, &hits));
  EXPECT_EQ(11u, hits);  // every file but hl.doc.sh, whose name fires: it is read

  // Rewritten in place, same size, times put back.
  struct stat st;
  ASSERT_EQ(0, ::stat(at("same_size.txt").c_str(), &st));
  testutil::write_file(at("same_size.txt"), kEicar);
  restore_times(at("same_size.txt"), st);
  ASSERT_EQ(0, ::stat(at("in_place.bin").c_str(), &st));
  {
    Fd fd(::open(at("in_place.bin").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(static_cast<ssize_t>(kEicar.size()), ::pwrite(fd.get(), kEicar.data(), kEicar.size(), 100));
  }
  restore_times(at("in_place.bin"), st);
  // A new file renamed over a remembered one.
  put("incoming.tmp", kEicar);
  ASSERT_EQ(0, ::rename(at("incoming.tmp").c_str(), at("victim.txt").c_str()));
  // A remembered file renamed, and one linked, under names that give it away.
  ASSERT_EQ(0, ::rename(at("moved_away.txt").c_str(), at("report.pdf.sh").c_str()));
  ASSERT_EQ(0, ::link(at("linked.txt").c_str(), at("photo.jpg.exe").c_str()));
  // Truncated, then grown again to its old size with other content.
  ASSERT_EQ(0, ::stat(at("regrown.sh").c_str(), &st));
  ASSERT_EQ(0, ::truncate(at("regrown.sh").c_str(), 0));
  testutil::write_file(at("regrown.sh"), bad_script);
  restore_times(at("regrown.sh"), st);
  // Deleted and made anew (its inode may well come back), times put back.
  ASSERT_EQ(0, ::stat(at("recreated.txt").c_str(), &st));
  ASSERT_EQ(0, ::unlink(at("recreated.txt").c_str()));
  put("recreated.txt", kEicar);
  restore_times(at("recreated.txt"), st);
  ASSERT_EQ(0, ::chmod(at("chmodded.txt").c_str(), 0600));
  ASSERT_EQ(0, ::unlink(at("turned_dir.txt").c_str()));
  put("turned_dir.txt/inside.pdf.exe", "now a directory with a file\n");

  const auto through_cache = walk(true, &hits);
  const auto reading_all = walk(false);
  EXPECT_EQ(reading_all, through_cache);
  const std::map<std::string, std::string> want = {
      {at("hl.doc.sh"), "Heuristic.DoubleExtension"},
      {at("same_size.txt"), "EICAR-Test-File"},
      {at("in_place.bin"), "EICAR-Test-File"},
      {at("victim.txt"), "EICAR-Test-File"},
      {at("report.pdf.sh"), "Heuristic.DoubleExtension"},
      {at("photo.jpg.exe"), "Heuristic.DoubleExtension"},
      {at("regrown.sh"), "Heuristic.SuspiciousScript"},
      {at("recreated.txt"), "EICAR-Test-File"},
      {at("turned_dir.txt/inside.pdf.exe"), "Heuristic.DoubleExtension"},
  };
  EXPECT_EQ(want, reading_all);
  EXPECT_EQ(2u, hits);  // kept.txt and hl_a.txt only

  // Once settled, the changed files are remembered too, and still judged alike.
  settle();
  walk(true);
  EXPECT_EQ(want, walk(true, &hits));
  EXPECT_EQ(4u, hits);  // every file whose content is clean and whose name fires nothing
}

// A new signature database, a new allow-list or a new program: verdicts
// taken under other rules are not used.
TEST_F(ScanCacheTest, OtherRulesStartAfresh) {
  put("a.txt", "clean today\n");
  put("b.txt", "clean for good\n");
  std::string sigs;
  for (int i = 0; i < 2000; ++i) sigs += std::string(63, '0') + std::to_string(i % 10) + " Filler\n";
  testutil::write_file(agent_paths().signatures, sigs);  // large enough for an index
  settle();
  sig_reload();
  ASSERT_TRUE(sig_current()->source().stable);
  const std::array<unsigned char, 32> before = scan_rules(*sig_current()).value();
  walk(true);
  std::size_t hits = 0;
  EXPECT_TRUE(walk(true, &hits).empty());
  EXPECT_EQ(2u, hits);

  // The digest of a.txt becomes a signature. The index, built once the
  // new text has settled, names it for good at once.
  char hex[65];
  const std::string a = testutil::read_file(at("a.txt"));
  sha256_buf(a.data(), a.size(), hex);
  testutil::write_file(agent_paths().signatures, sigs + hex + " Listed.Later\n");
  sig_reload();
  const ScanRules listed = scan_rules(*sig_current());
  EXPECT_TRUE(listed.stable());
  EXPECT_NE(before, listed.value());
  const std::map<std::string, std::string> want = {{at("a.txt"), "Listed.Later"}};
  EXPECT_EQ(want, walk(true, &hits));
  EXPECT_EQ(0u, hits);
  EXPECT_EQ(want, walk(true, &hits));
  EXPECT_EQ(1u, hits);  // b.txt; a detection is never remembered

  // An allow-list appears: no cache while it is new, then another one.
  testutil::write_file(agent_paths().data + "/allow.db", "\n");
  EXPECT_FALSE(scan_rules(*sig_current()).stable());
  EXPECT_EQ(want, walk(true, &hits));
  EXPECT_EQ(0u, hits);
  settle();
  const ScanRules allowed = scan_rules(*sig_current());
  EXPECT_TRUE(allowed.stable());
  EXPECT_NE(listed.value(), allowed.value());
  EXPECT_EQ(want, walk(true, &hits));
  EXPECT_EQ(0u, hits);
}

// A file changed within the racy window of its verdict, or while it was
// read, is not remembered.
TEST_F(ScanCacheTest, RacyOrChangingFilesAreNotRemembered) {
  ScanRules rules;
  rules.fold("test", "racy");
  ScanCache cache(scan_cache_path(), rules);
  ASSERT_TRUE(cache.enabled());
  const unsigned char digest[32] = {1, 2, 3};
  const std::int64_t now = wall_clock_ns();
  FileStamp s{1, 10, 100, now - 5'000'000'000, now - STAMP_RACY_NS / 2};
  cache.add(s, s, now, digest);  // changed half a window before the verdict
  FileStamp old = s;
  old.ino = 11;
  old.ctime_ns = now - 2 * STAMP_RACY_NS;
  FileStamp grown = old;
  grown.size += 1;
  grown.ctime_ns = now;
  cache.add(old, grown, now, digest);  // changed while read
  unsigned char got[32];
  EXPECT_FALSE(cache.find(s, got));
  EXPECT_FALSE(cache.find(old, got));
  EXPECT_EQ(0u, cache.size());

  cache.add(old, old, now, digest);
  ASSERT_TRUE(cache.find(old, got));
  EXPECT_EQ(0, std::memcmp(digest, got, sizeof got));
  FileStamp touched = old;
  touched.ctime_ns += 1;  // any change of the change time
  EXPECT_FALSE(cache.find(touched, got));
  FileStamp other_device = old;
  other_device.dev = 2;
  EXPECT_FALSE(cache.find(other_device, got));

  ScanRules unstable;
  unstable.mark_unstable();
  ScanCache off(scan_cache_path(), unstable);
  off.add(old, old, now, digest);
  EXPECT_FALSE(off.enabled());
  EXPECT_FALSE(off.find(old, got));
}

// A damaged, foreign or misplaced cache file is ignored (every file is read)
// and replaced by a sound one at the next save.
TEST_F(ScanCacheTest, DamagedCacheIsIgnored) {
  ScanRules rules;
  rules.fold("test", "damage");
  const std::int64_t old_ctime = wall_clock_ns() - 10'000'000'000;
  const unsigned char digest[32] = {9};
  auto fill = [&] {
    ScanCache c(scan_cache_path(), rules);
    for (std::uint64_t ino = 1; ino <= 3; ++ino) {
      const FileStamp s{5, ino, 10, old_ctime, old_ctime};
      c.add(s, s, wall_clock_ns(), digest);
    }
    c.save();
  };
  auto edit = [&](const std::function<void(std::string&)>& change) {
    std::string bytes = testutil::read_file(scan_cache_path());
    change(bytes);
    testutil::write_file(scan_cache_path(), bytes);
  };
  const std::string path = scan_cache_path();
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"empty", [&] { testutil::write_file(path, ""); }},
      {"a record short", [&] { ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path)) - 80)); }},
      {"a byte short", [&] { ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path)) - 1)); }},
      {"a record's byte flipped", [&] { edit([](std::string& b) { b[b.size() - 50] ^= 1; }); }},
      {"count changed", [&] { edit([](std::string& b) { b[16] ^= 1; }); }},
      {"magic changed", [&] { edit([](std::string& b) { b[0] = 'X'; }); }},
      {"a link to a sound cache", [&] {
         ASSERT_EQ(0, ::rename(path.c_str(), (path + ".real").c_str()));
         ASSERT_EQ(0, ::symlink((path + ".real").c_str(), path.c_str()));
       }},
      {"another owner's", [&] {
         if (::geteuid() == 0) {
           ASSERT_EQ(0, ::chown(path.c_str(), 4321, 4321));
         } else {
           testutil::write_file(path, "");
         }
       }},
  };
  unsigned char got[32];
  const FileStamp first{5, 1, 10, old_ctime, old_ctime};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fill();
    ASSERT_TRUE(ScanCache(path, rules).find(first, got));
    c.damage();
    ScanCache damaged(path, rules);
    EXPECT_EQ(0u, damaged.size());
    EXPECT_FALSE(damaged.find(first, got));
    fs::remove(path);
    fs::remove(path + ".real");
  }
  // Saved under other rules.
  fill();
  ScanRules other;
  other.fold("test", "other");
  EXPECT_EQ(0u, ScanCache(path, other).size());
  EXPECT_EQ(3u, ScanCache(path, rules).size());
}

// The cache is bounded, and scans that save one after the other keep each
// other's files.
TEST_F(ScanCacheTest, BoundedAndMerged) {
  ScanRules rules;
  rules.fold("test", "bound");
  const std::int64_t old_ctime = wall_clock_ns() - 10'000'000'000;
  const unsigned char digest[32] = {7};
  auto stamp = [&](std::uint64_t ino) { return FileStamp{5, ino, 10, old_ctime, old_ctime}; };
  {
    ScanCache small(scan_cache_path(), rules, 50);
    for (std::uint64_t ino = 1; ino <= 80; ++ino) small.add(stamp(ino), stamp(ino), wall_clock_ns(), digest);
    EXPECT_EQ(50u, small.size());
  }
  ScanCache one(scan_cache_path(), rules), two(scan_cache_path(), rules);
  for (std::uint64_t ino = 1; ino <= 40; ++ino) one.add(stamp(ino), stamp(ino), wall_clock_ns(), digest);
  for (std::uint64_t ino = 41; ino <= 70; ++ino) two.add(stamp(ino), stamp(ino), wall_clock_ns(), digest);
  one.save();
  two.save();
  ScanCache both(scan_cache_path(), rules);
  EXPECT_EQ(70u, both.size());
  unsigned char got[32];
  EXPECT_TRUE(both.find(stamp(1), got));
  EXPECT_TRUE(both.find(stamp(70), got));
}

}  // namespace
