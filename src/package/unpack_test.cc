/*
 * Exercises package unpacking end to end on real archives built by the system tar. Each test
 * stages files under a temporary directory, packs them with pack and opens an output directory
 * with open_dir. It then checks unpacking, the engine search, the version probe and removal, or
 * how an unpacking stops at its byte limit or on request.
 */
#include "package/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/fileutil.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Packs the directory `stage` of `dir` as `dir`/pkg.tar.gz and opens it.
Fd pack(const testutil::TempDir& dir) {
  const std::string pkg = dir.str() + "/pkg.tar.gz";
  // Packing with -C and "." makes every member path relative to the stage directory, so the
  // unpacked tree mirrors stage below the output directory.
  EXPECT_EQ(0, testutil::run({"/usr/bin/tar", "-czf", pkg, "-C", dir.str() + "/stage", "."}, {}).status);
  return Fd(::open(pkg.c_str(), O_RDONLY | O_CLOEXEC));
}

Fd open_dir(const fs::path& p) {
  // The directory is created first, so the descriptor opened below names a fresh, empty directory.
  fs::create_directories(p);
  return Fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(PackageUnpack, UnpacksFindsTheEngineAndRemovesTheTree) {
  testutil::TempDir dir;
  dir.write("stage/deep/er/ruvuvaro", "#!/bin/sh\necho deeper\n");
  dir.write("stage/lib/ruvuvaro", "#!/bin/sh\necho 9.9.9\n");
  dir.write("stage/halvernd", "not executable\n");
  fs::permissions(dir.path() / "stage/deep/er/ruvuvaro", fs::perms::owner_all);
  fs::permissions(dir.path() / "stage/lib/ruvuvaro", fs::perms::owner_all);
  // Leaves a directory without write permission in the unpacked tree; package_remove_tree below
  // must still remove everything through it.
  fs::permissions(dir.path() / "stage/lib", fs::perms::owner_read | fs::perms::owner_exec);  // not writable
  Fd pkg = pack(dir);
  const fs::path out = dir.path() / "out";
  Fd out_fd = open_dir(out);
  ASSERT_TRUE(pkg && out_fd);

  EXPECT_TRUE(package_unpack(pkg.get(), out_fd.get(), PACKAGE_UNPACK_FLOOR, nullptr));
  // The shallower of the two programs; a file without an execute bit is none.
  EXPECT_EQ("lib/ruvuvaro", package_find_engine(out_fd.get()));
  // The probe runs the script with the temporary directory as its base; the script prints a
  // version and exits with status 0.
  EXPECT_TRUE(package_answers_version((out / "lib/ruvuvaro").string(), dir.str()));
  // Without an execute bit the program cannot run, so the probe fails.
  EXPECT_FALSE(package_answers_version((out / "halvernd").string(), dir.str()));

  EXPECT_EQ(0, package_remove_tree(out.string(), out_fd.get()));
  EXPECT_FALSE(fs::exists(out));
  // Write permission is given back so the temporary directory can be cleaned up.
  fs::permissions(dir.path() / "stage/lib", fs::perms::owner_all);
}

TEST(PackageUnpack, StopsAtItsByteLimitOrWhenAsked) {
  testutil::TempDir dir;
  // 200 KiB of one repeated byte compresses to far less, so the archive is small while its tar
  // stream passes 65536 bytes.
  dir.write("stage/ruvuvaro", std::string(200 * 1024, 'x'));
  Fd pkg = pack(dir);
  ASSERT_TRUE(pkg);
  Fd small = open_dir(dir.path() / "small");
  std::string why = "none";
  EXPECT_FALSE(package_unpack(pkg.get(), small.get(), 65536, &why));
  EXPECT_EQ("unpacks to more than 65536 bytes", why);
  Fd stopped = open_dir(dir.path() / "stopped");
  why = "none";
  // A stop callback that is true from the start makes it give up with no limit named, so why
  // becomes "".
  EXPECT_FALSE(package_unpack(pkg.get(), stopped.get(), PACKAGE_UNPACK_FLOOR, &why, [] { return true; }));
  EXPECT_EQ("", why);
  // Nothing stops it otherwise.
  Fd whole = open_dir(dir.path() / "whole");
  why = "none";
  EXPECT_TRUE(package_unpack(pkg.get(), whole.get(), PACKAGE_UNPACK_FLOOR, &why, [] { return false; }));
  // On success why is left as it was.
  EXPECT_EQ("none", why);
  EXPECT_EQ(200u * 1024, fs::file_size(dir.path() / "whole/ruvuvaro"));
}

}  // namespace
