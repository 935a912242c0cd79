// The Debian package made by CPack from this build tree, installed,
// upgraded, removed and purged with dpkg in a throw-away root: an overlay of
// the running system whose changes go to a tmpfs in a private mount
// namespace, so the system itself never sees them.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::RunResult;
using testutil::TempDir;

namespace {

using testutil::kEicar;

// Makes the package of `version` in `dir` with the build tree's CPack
// configuration; returns its path.
std::string make_package(const fs::path& dir, const std::string& version) {
  auto r = testutil::run({CPACK_COMMAND, "--config", BINARY_DIR "/CPackConfig.cmake", "-G", "DEB", "-B", dir.string(),
                          "-R", version},
                         {.timeout_ms = 240000});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".deb") return e.path().string();
  }
  ADD_FAILURE() << "no package in " << dir << ": " << r.out << r.err;
  return "";
}

// A root of its own over the running system (see above), at `root`.
void enter_throw_away_root(const fs::path& scratch, const fs::path& root) {
  const fs::path layers = scratch / "layers";
  fs::create_directories(layers);
  ASSERT_EQ(0, ::mount("tmpfs", layers.c_str(), "tmpfs", 0, "size=1g")) << std::strerror(errno);
  fs::create_directories(layers / "upper");
  fs::create_directories(layers / "work");
  fs::create_directories(root);
  const std::string options = "lowerdir=/,upperdir=" + (layers / "upper").string() + ",workdir=" + (layers / "work").string();
  ASSERT_EQ(0, ::mount("overlay", root.c_str(), "overlay", 0, options.c_str())) << std::strerror(errno);
  ASSERT_EQ(0, ::mount("proc", (root / "proc").c_str(), "proc", 0, nullptr)) << std::strerror(errno);
  ASSERT_EQ(0, ::mount("/dev", (root / "dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr)) << std::strerror(errno);
  // Whatever a real installation left on this machine is not in the way.
  fs::remove_all(root / "etc/halvern");
  fs::remove_all(root / "var/lib/halvern");
}

// Runs `args` inside the root.
RunResult in_root(const fs::path& root, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/sbin/chroot", root.string()});
  return testutil::run(args, {.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, .timeout_ms = 120000});
}

std::string package_status(const fs::path& root) {
  return in_root(root, {"dpkg-query", "-W", "-f=${Status} ${Version}", "ruvuvaro"}).out;
}

struct Node {
  std::string path;
  char kind;      // 'f' file, 'd' directory, 'l' link
  mode_t mode;    // permission bits (files and directories)
};

void expect_nodes(const fs::path& root, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    SCOPED_TRACE(n.path);
    struct stat st;
    ASSERT_EQ(0, ::lstat((root / n.path.substr(1)).c_str(), &st)) << "missing";
    EXPECT_EQ(n.kind == 'f' ? S_IFREG : n.kind == 'd' ? S_IFDIR : S_IFLNK, st.st_mode & S_IFMT);
    if (n.kind != 'l') {
      EXPECT_EQ(n.mode, st.st_mode & 07777);
    }
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
  }
}

}  // namespace

TEST(Package, InstallsUpgradesRemovesAndPurgesInAThrowAwayRoot) {
  SKIP_UNLESS_ROOT();
  for (const char* tool : {"/usr/bin/dpkg-shlibdeps", "/usr/bin/dpkg", "/usr/bin/deb-systemd-helper"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool << " (scripts/deps installs it)";
  }
  TempDir work;
  const std::string v1 = make_package(work.path() / "v1", "1.14.0");
  const std::string v2 = make_package(work.path() / "v2", "1.14.1");
  ASSERT_FALSE(v1.empty() || v2.empty());

  // Lintian finds no error (warnings are its opinion).
  if (fs::exists("/usr/bin/lintian")) {
    auto r = testutil::run({"/usr/bin/lintian", "--fail-on", "error", "--no-tag-display-limit", v1},
                           {.timeout_ms = 240000});
    EXPECT_EQ(0, r.status) << r.out << r.err;
  }

  testutil::run_in_sandbox([&] {
    const fs::path root = work.path() / "root";
    enter_throw_away_root(work.path(), root);
    ASSERT_NE(0, in_root(root, {"dpkg-query", "-W", "ruvuvaro"}).status) << "installed on this machine already";
    fs::copy_file(v1, root / "var/tmp/v1.deb");
    fs::copy_file(v2, root / "var/tmp/v2.deb");

    // Install: the files, the state directories, the enabled service.
    auto r = in_root(root, {"dpkg", "-i", "/var/tmp/v1.deb"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("install ok installed 1.14.0", package_status(root));
    const std::vector<Node> installed = {
        {"/usr/bin/ruvuvaro", 'f', 0755},
        {"/lib/systemd/system/halvern.service", 'f', 0644},
        {"/usr/share/man/man8/ruvuvaro.8.gz", 'f', 0644},
        {"/usr/share/bash-completion/completions/ruvuvaro", 'f', 0644},
        {"/usr/share/doc/ruvuvaro/copyright", 'f', 0644},
        {"/usr/share/doc/ruvuvaro/changelog.gz", 'f', 0644},
        {"/usr/share/lintian/overrides/ruvuvaro", 'f', 0644},
    };
    // Enabled; as Debian's services do, it stays enabled (and is masked)
    // through a removal, until the purge.
    const std::string enabled = "/etc/systemd/system/multi-user.target.wants/halvern.service";
    const std::vector<Node> state = {
        {"/etc/halvern", 'd', 0755},
        {"/etc/halvern/exclude", 'f', 0644},
        {"/var/lib/halvern", 'd', 0755},
        {"/var/lib/halvern/quarantine", 'd', 0700},
        {"/var/lib/halvern/reports", 'd', 0700},
    };
    expect_nodes(root, installed);
    expect_nodes(root, state);
    expect_nodes(root, {{enabled, 'l', 0}});
    EXPECT_NE(std::string::npos,
              read_file(root / "lib/systemd/system/halvern.service").find("\nExecStart=/usr/bin/ruvuvaro --foreground\n"));
    r = in_root(root, {"ruvuvaro", "--version"});
    EXPECT_EQ("Halvern 1.14.0 (linux)\n", r.out) << r.err;

    // State the agent and the administrator make.
    EXPECT_EQ(0, in_root(root, {"ruvuvaro", "--set-server", "https://mgmt.invalid"}).status);
    testutil::write_file(root / "var/tmp/eicar.com", kEicar);
    r = in_root(root, {"ruvuvaro", "--scan", "/var/tmp/eicar.com"});
    EXPECT_EQ("scanned 1, threats 1\n", r.out) << r.err;
    const std::string exclude = read_file(root / "etc/halvern/exclude") + "/srv/build\n";
    testutil::write_file(root / "etc/halvern/exclude", exclude);
    const std::vector<std::string> kept = {"etc/halvern/config", "var/lib/halvern/quarantine/1",
                                           "var/lib/halvern/quarantine/1.meta", "var/lib/halvern/stats"};
    for (const std::string& k : kept) ASSERT_TRUE(fs::exists(root / k)) << k;

    // Upgrade: the new files, all state kept, the administrator's exclusions too.
    r = in_root(root, {"dpkg", "-i", "/var/tmp/v2.deb"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("install ok installed 1.14.1", package_status(root));
    expect_nodes(root, installed);
    expect_nodes(root, state);
    for (const std::string& k : kept) EXPECT_TRUE(fs::exists(root / k)) << k;
    EXPECT_EQ(exclude, read_file(root / "etc/halvern/exclude"));

    // Remove: the program goes, the configuration and the quarantine stay.
    r = in_root(root, {"dpkg", "-r", "ruvuvaro"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("deinstall ok config-files 1.14.1", package_status(root));
    for (const Node& n : installed) EXPECT_FALSE(fs::exists(fs::symlink_status(root / n.path.substr(1)))) << n.path;
    expect_nodes(root, state);
    for (const std::string& k : kept) EXPECT_TRUE(fs::exists(root / k)) << k;
    EXPECT_EQ(exclude, read_file(root / "etc/halvern/exclude"));

    // Purge: nothing is left.
    r = in_root(root, {"dpkg", "-P", "ruvuvaro"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(0, in_root(root, {"dpkg-query", "-W", "ruvuvaro"}).status);
    EXPECT_FALSE(fs::exists(root / "etc/halvern"));
    EXPECT_FALSE(fs::exists(root / "var/lib/halvern"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / enabled.substr(1))));
  });
}
