#include "app/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProgressLine, RenderFitsTheWidthAndShowsNamesSafely) {
  struct Case {
    std::uint64_t files, bytes;
    double seconds;
    std::string dir;
    std::size_t width;
    std::string want;
  };
  const std::string counts = "scanning: 120 files, 1.5 MiB, 60 files/s, ";  // 42 columns
  const Case cases[] = {
      {120, 1572864, 2.0, "/home/alice/src", 80, counts + "/home/alice/src"},
      {0, 0, 0.0, "/tmp", 80, "scanning: 0 files, 0 B, 0 files/s, /tmp"},
      {1, 1023, 0.5, "/", 80, "scanning: 1 files, 1023 B, 2 files/s, /"},
      {5, 1024, 1.0, "/", 80, "scanning: 5 files, 1.0 KiB, 5 files/s, /"},
      {5, 3ull << 40, 1.0, "/", 80, "scanning: 5 files, 3.0 TiB, 5 files/s, /"},
      // Exactly the width, then one column less: the directory's front
      // gives way.
      {120, 1572864, 2.0, "/home/alice/src", 57, counts + "/home/alice/src"},
      {120, 1572864, 2.0, "/home/alice/src", 56, counts + "...e/alice/src"},
      // Control bytes are shown, never sent to the terminal.
      {120, 1572864, 2.0, "/t/\x1b[2J\n", 80, counts + "/t/\\x1b[2J\\x0a"},
      // UTF-8 stays as it is and counts a column a character ...
      {120, 1572864, 2.0, "/t/\xc3\xa9t\xc3\xa9", 80, counts + "/t/\xc3\xa9t\xc3\xa9"},
      {120, 1572864, 2.0, "/t/\xc3\xa9t\xc3\xa9", 47, counts + "...t\xc3\xa9"},
      // ... a name that is not UTF-8 shows its high bytes.
      {120, 1572864, 2.0, "/t/\xe9t\xc3\xa9", 80, counts + "/t/\\xe9t\\xc3\\xa9"},
      // Too narrow for the counts: the line itself is cut.
      {120, 1572864, 2.0, "/home", 20, "scanning: 120 files,"},
      {120, 1572864, 2.0, "/home", 44, counts + "/h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, ProgressLine::render(c.files, c.bytes, c.seconds, c.dir, c.width));
  }
}

TEST(ProgressLine, InactiveAnywhereButOnATerminal) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  {
    ProgressLine line(fds[1]);
    EXPECT_FALSE(line.active());
    line.file_done("/tmp/x", 10);
  }
  ::close(fds[1]);
  char buf[16];
  EXPECT_EQ(0, ::read(fds[0], buf, sizeof buf));  // nothing was written
  ::close(fds[0]);
}

}  // namespace
