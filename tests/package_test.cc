// The Debian packages made by CPack from this build tree, the agent's and
// the management server's, installed, upgraded, removed and purged with dpkg
// in a throw-away root: an overlay of the running system whose changes go to
// a tmpfs in a private mount namespace, so the system itself never sees them.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::RunResult;
using testutil::TempDir;

namespace {

using testutil::kEicar;

struct Packages {
  std::string agent, server;  // paths of the two .deb files
};

// Makes the packages of `version` in `dir` with the build tree's CPack
// configuration (one run makes both).
Packages make_packages(const fs::path& dir, const std::string& version) {
  auto r = testutil::run({CPACK_COMMAND, "--config", BINARY_DIR "/CPackConfig.cmake", "-G", "DEB", "-B", dir.string(),
                          "-R", version},
                         {.timeout_ms = 240000});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  Packages p;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("ruvuvaro_") && name.ends_with(".deb")) p.agent = e.path().string();
    if (name.starts_with("ruvuvaro-server_") && name.ends_with(".deb")) p.server = e.path().string();
  }
  if (p.agent.empty() || p.server.empty()) ADD_FAILURE() << "packages missing in " << dir << ": " << r.out << r.err;
  return p;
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
  fs::remove_all(root / "var/lib/ruvuvaro-server");
}

// Runs `args` inside the root, `input` on its standard input.
RunResult in_root(const fs::path& root, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), {"/usr/sbin/chroot", root.string()});
  return testutil::run(args, {.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, .timeout_ms = 120000, .input = input});
}

std::string package_status(const fs::path& root, const std::string& package = "ruvuvaro") {
  return in_root(root, {"dpkg-query", "-W", "-f=${Status} ${Version}", package}).out;
}

struct Node {
  std::string path;
  char kind;      // 'f' file, 'd' directory, 'l' link
  mode_t mode;    // permission bits (files and directories)
  uid_t uid = 0;
  gid_t gid = 0;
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
    EXPECT_EQ(n.uid, st.st_uid);
    EXPECT_EQ(n.gid, st.st_gid);
  }
}

// The account `name` in the root's /etc/passwd: its fields, none when missing.
std::vector<std::string> account(const fs::path& root, const std::string& name) {
  std::istringstream lines(read_file(root / "etc/passwd"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name + ":")) continue;
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ':');) fields.push_back(f);
    return fields;
  }
  return {};
}

}  // namespace

TEST(Package, InstallsUpgradesRemovesAndPurgesInAThrowAwayRoot) {
  SKIP_UNLESS_ROOT();
  for (const char* tool : {"/usr/bin/dpkg-shlibdeps", "/usr/bin/dpkg", "/usr/bin/deb-systemd-helper"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool << " (scripts/deps installs it)";
  }
  TempDir work;
  const Packages v1 = make_packages(work.path() / "v1", "1.14.0");
  const Packages v2 = make_packages(work.path() / "v2", "1.14.1");
  ASSERT_FALSE(v1.server.empty() || v2.server.empty());

  // Lintian finds no error (warnings are its opinion).
  if (fs::exists("/usr/bin/lintian")) {
    auto r = testutil::run({"/usr/bin/lintian", "--fail-on", "error", "--no-tag-display-limit", v1.agent, v1.server},
                           {.timeout_ms = 240000});
    EXPECT_EQ(0, r.status) << r.out << r.err;
  }

  testutil::run_in_sandbox([&] {
    const fs::path root = work.path() / "root";
    enter_throw_away_root(work.path(), root);
    for (const char* package : {"ruvuvaro", "ruvuvaro-server"}) {
      ASSERT_NE(0, in_root(root, {"dpkg-query", "-W", package}).status) << package << " installed on this machine already";
    }
    fs::copy_file(v1.agent, root / "var/tmp/v1.deb");
    fs::copy_file(v2.agent, root / "var/tmp/v2.deb");
    fs::copy_file(v1.server, root / "var/tmp/server-v1.deb");
    fs::copy_file(v2.server, root / "var/tmp/server-v2.deb");

    // Install: the files, the state directories, the enabled service.
    auto r = in_root(root, {"dpkg", "-i", "/var/tmp/v1.deb"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("install ok installed 1.14.0", package_status(root));
    const std::vector<Node> installed = {
        {"/usr/bin/ruvuvaro", 'f', 0755},
        {"/lib/systemd/system/ruvuvaro.service", 'f', 0644},
        {"/usr/share/man/man8/ruvuvaro.8.gz", 'f', 0644},
        {"/usr/share/bash-completion/completions/ruvuvaro", 'f', 0644},
        {"/usr/share/doc/ruvuvaro/copyright", 'f', 0644},
        {"/usr/share/doc/ruvuvaro/changelog.gz", 'f', 0644},
        {"/usr/share/lintian/overrides/ruvuvaro", 'f', 0644},
    };
    // Enabled, with its alias halvern.service; as Debian's services do, it
    // stays enabled (and is masked) through a removal, until the purge.
    const std::string enabled = "/etc/systemd/system/multi-user.target.wants/ruvuvaro.service";
    const std::string alias = "/etc/systemd/system/halvern.service";
    const std::vector<Node> state = {
        {"/etc/halvern", 'd', 0755},
        {"/etc/halvern/exclude", 'f', 0644},
        {"/var/lib/halvern", 'd', 0755},
        {"/var/lib/halvern/quarantine", 'd', 0700},
        {"/var/lib/halvern/reports", 'd', 0700},
    };
    expect_nodes(root, installed);
    expect_nodes(root, state);
    expect_nodes(root, {{enabled, 'l', 0}, {alias, 'l', 0}});
    EXPECT_NE(std::string::npos,
              read_file(root / "lib/systemd/system/ruvuvaro.service").find("\nExecStart=/usr/bin/ruvuvaro --foreground\n"));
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
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / alias.substr(1))));

    // The server: installed with its system user, who owns its data
    // directory, taking over the one a server installed from a build tree
    // left as root's; the service and the re-signing timer enabled.
    r = testutil::run({RUVUVARO_SERVER_EXE, "group", "add", "lab", "--data", (root / "var/lib/ruvuvaro-server").string()},
                      {});
    ASSERT_EQ(0, r.status) << r.err;
    r = in_root(root, {"dpkg", "-i", "/var/tmp/server-v1.deb"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("install ok installed 1.14.0", package_status(root, "ruvuvaro-server"));
    const std::vector<std::string> user = account(root, "ruvuvaro-server");
    ASSERT_EQ(7u, user.size()) << "no account ruvuvaro-server";
    const uid_t uid = static_cast<uid_t>(std::stoul(user[2]));
    const gid_t gid = static_cast<gid_t>(std::stoul(user[3]));
    EXPECT_LT(uid, 1000u) << "a system user";
    EXPECT_NE(std::string::npos, read_file(root / "etc/group").find("\nruvuvaro-server:x:" + user[3] + ":"));
    EXPECT_EQ("/var/lib/ruvuvaro-server", user[5]);
    EXPECT_EQ("/usr/sbin/nologin", user[6]);
    const std::vector<Node> server_installed = {
        {"/usr/bin/ruvuvaro-server", 'f', 0755},
        {"/lib/systemd/system/ruvuvaro-server.service", 'f', 0644},
        {"/lib/systemd/system/ruvuvaro-server-resign.service", 'f', 0644},
        {"/lib/systemd/system/ruvuvaro-server-resign.timer", 'f', 0644},
        {"/usr/share/man/man8/ruvuvaro-server.8.gz", 'f', 0644},
        {"/usr/share/doc/ruvuvaro-server/copyright", 'f', 0644},
        {"/usr/share/doc/ruvuvaro-server/changelog.gz", 'f', 0644},
        {"/usr/share/lintian/overrides/ruvuvaro-server", 'f', 0644},
    };
    const std::vector<Node> server_data = {{"/var/lib/ruvuvaro-server", 'd', 0700, uid, gid}};
    const std::vector<std::string> server_enabled = {
        "/etc/systemd/system/multi-user.target.wants/ruvuvaro-server.service",
        "/etc/systemd/system/timers.target.wants/ruvuvaro-server-resign.timer"};
    expect_nodes(root, server_installed);
    expect_nodes(root, server_data);
    for (const std::string& link : server_enabled) expect_nodes(root, {{link, 'l', 0}});
    for (const char* unit : {"ruvuvaro-server.service", "ruvuvaro-server-resign.service"}) {
      const std::string text = read_file(root / "lib/systemd/system" / unit);
      EXPECT_NE(std::string::npos, text.find("\nExecStart=/usr/bin/ruvuvaro-server ")) << unit;
      EXPECT_NE(std::string::npos, text.find("\nUser=ruvuvaro-server\nGroup=ruvuvaro-server\n")) << unit;
    }
    r = in_root(root, {"ruvuvaro-server", "--version"});
    EXPECT_EQ("ruvuvaro-server 1.14.0\n", r.out) << r.err;

    // The administrator's first steps, as root; what they make there is the
    // service's, and the service's user goes on with it.
    r = in_root(root, {"ruvuvaro-server", "user", "add", "ada", "--role", "admin"}, "ada-secret-password\n");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    ASSERT_EQ(0, in_root(root, {"ruvuvaro-server", "enrol", "add", "--group", "lab"}).status);
    for (const auto& e : fs::recursive_directory_iterator(root / "var/lib/ruvuvaro-server")) {
      struct stat st;
      ASSERT_EQ(0, ::lstat(e.path().c_str(), &st));
      EXPECT_EQ(uid, st.st_uid) << e.path();
      EXPECT_EQ(gid, st.st_gid) << e.path();
    }
    const std::vector<std::string> as_service = {"setpriv", "--reuid", "ruvuvaro-server", "--regid", "ruvuvaro-server",
                                                 "--init-groups", "ruvuvaro-server"};
    auto service_cmd = [&](std::vector<std::string> args) {
      args.insert(args.begin(), as_service.begin(), as_service.end());
      return in_root(root, args);
    };
    r = service_cmd({"group", "list"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\nlab ")) << r.out;
    const fs::path db = root / "var/lib/ruvuvaro-server/server.db";
    ASSERT_TRUE(fs::exists(db));

    // Upgrade: the database and its records kept.
    r = in_root(root, {"dpkg", "-i", "/var/tmp/server-v2.deb"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("install ok installed 1.14.1", package_status(root, "ruvuvaro-server"));
    expect_nodes(root, server_installed);
    expect_nodes(root, server_data);
    EXPECT_EQ(user, account(root, "ruvuvaro-server"));
    r = service_cmd({"user", "list"});
    EXPECT_NE(std::string::npos, r.out.find("ada")) << r.out << r.err;

    // Remove: the program goes, the data directory and the user stay.
    r = in_root(root, {"dpkg", "-r", "ruvuvaro-server"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("deinstall ok config-files 1.14.1", package_status(root, "ruvuvaro-server"));
    for (const Node& n : server_installed) EXPECT_FALSE(fs::exists(root / n.path.substr(1))) << n.path;
    expect_nodes(root, server_data);
    EXPECT_TRUE(fs::exists(db));
    EXPECT_EQ(user, account(root, "ruvuvaro-server"));

    // Purge: the data goes; the user stays, as Debian's system users do.
    r = in_root(root, {"dpkg", "-P", "ruvuvaro-server"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(0, in_root(root, {"dpkg-query", "-W", "ruvuvaro-server"}).status);
    EXPECT_FALSE(fs::exists(root / "var/lib/ruvuvaro-server"));
    for (const std::string& link : server_enabled) EXPECT_FALSE(fs::exists(fs::symlink_status(root / link.substr(1))));
    EXPECT_EQ(user, account(root, "ruvuvaro-server"));
  });
}
