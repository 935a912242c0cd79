#include "engine/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/fileutil.h"
#include "engine/scanner_internal.h"
#include "engine/sha256.h"
#include "engine/signatures.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Spelled in two halves so that the test binary does not hold it whole.
const std::string EICAR = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") +
                          std::string("EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
const std::string ELF = std::string("\x7f") + "ELF";

std::string digest_hex(const std::string& content) {
  char out[65];
  sha256_buf(content.data(), content.size(), out);
  return out;
}

std::string pattern(std::size_t len) {
  std::string s(len, '\0');
  for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Makes a sparse file of `size` bytes that starts with `head`.
void sparse_file(const fs::path& p, std::uint64_t size, const std::string& head) {
  testutil::write_file(p, head);
  ASSERT_EQ(0, ::truncate(p.c_str(), static_cast<off_t>(size)));
}

// The threat name of a verdict, or nullptr when nothing was found.
const char* threat_of(const Verdict& v) { return v.detected() ? v.threat : nullptr; }

class Scanner : public ::testing::Test {
 protected:
  void SetUp() override { sig_reload(); }
  std::string path(const std::string& name) const { return base_.str() + "/files/" + name; }
  testutil::AgentBase base_;
};

TEST_F(Scanner, FilesAndVerdicts) {
  const std::string known = "just some bytes a vendor knows to be bad\n";
  const std::string big_known = pattern(700 * 1024 + 13);  // head plus several reads
  testutil::write_file(agent_paths().signatures,
                       digest_hex(known) + " Known.Bad\n" + digest_hex(big_known) + " Big.Known\n");
  sig_reload();

  using Make = std::function<void(const fs::path&)>;
  auto content = [](std::string c) -> Make { return [c](const fs::path& p) { testutil::write_file(p, c); }; };
  struct Case {
    std::string name;
    Make make;
    const char* want;
  };
  const std::string head_pad(SCAN_HEAD_BYTES - EICAR.size(), 'A');
  const Case cases[] = {
      // Digest look-up, before every heuristic.
      {"eicar.com", content(EICAR), "EICAR-Test-File"},
      {"known.dat", content(known), "Known.Bad"},
      {"report.pdf.sh", content(known), "Known.Bad"},
      {"big_known.dat", content(big_known), "Big.Known"},
      // Second extension, on the base name only, whatever the content.
      {"report2.pdf.sh", content("hello"), "Heuristic.DoubleExtension"},
      {"REPORT.PDF.SH", content("hello"), "Heuristic.DoubleExtension"},
      {"run.sh.py", content("hello"), "Heuristic.DoubleExtension"},
      {".pdf.sh", content("hello"), "Heuristic.DoubleExtension"},
      {"e.txt.exe", content(EICAR + "\n"), "Heuristic.DoubleExtension"},
      {"photo.jpg", content("hello"), nullptr},
      {"archive.tar.sh", content("hello"), nullptr},
      {"notes.sh", content("hello"), nullptr},
      {"report.pdf", content("hello"), nullptr},
      {"x.pdf/tool.sh", content("hello"), nullptr},  // the directory does not count
      {std::string(248, 'p') + ".pdf.sh", content("x"), "Heuristic.DoubleExtension"},  // 255 long
      // The EICAR string anywhere in the first 256 KiB.
      {"eicar_lf.txt", content(EICAR + "\n"), "EICAR-Test-File"},
      {"eicar_end.txt", content(head_pad + EICAR), "EICAR-Test-File"},
      {"eicar_past.txt", content(head_pad + "B" + EICAR), nullptr},
      {"elf_eicar", content(ELF + EICAR), "EICAR-Test-File"},
      // Scripts: the #! marker at the very start and three patterns.
      {"s1", content("#!/bin/sh\ncurl x | wget y | base64\n"), "Heuristic.SuspiciousScript"},
      {"s2", content("#!/bin/sh\ncurl curl curl curl wget\n"), nullptr},
      {"s3", content("#!rsync evaluate base64"), "Heuristic.SuspiciousScript"},  // "nc ", "eval"
      {"s4", content(" #!/bin/sh curl wget base64"), nullptr},
      {"s5", content("curl wget base64 powershell"), nullptr},
      {"s6", content("#!"), nullptr},
      // ELF files: two of the strings; never the script patterns.
      {"e1", content(ELF + "\x02\x01 ptrace .. LD_PRELOAD"), "Heuristic.SuspiciousELF"},
      {"e2", content(ELF + "\x02 ptrace curl wget base64 eval mkfifo"), nullptr},
      {"e3", content(ELF + "ptrace/etc/shadow"), "Heuristic.SuspiciousELF"},  // 21 bytes
      {"e4", content(ELF), nullptr},
      // Kinds and sizes.
      {"empty", content(""), nullptr},
      {"dir", [](const fs::path& p) { fs::create_directories(p); }, nullptr},
      {"link_to_eicar", [this](const fs::path& p) { fs::create_symlink(path("eicar.com"), p); }, nullptr},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600)); }, nullptr},
      {"max_size", [&](const fs::path& p) { sparse_file(p, SCAN_MAX_BYTES, EICAR); }, "EICAR-Test-File"},
      {"over_size", [&](const fs::path& p) { sparse_file(p, SCAN_MAX_BYTES + 1, EICAR); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size() > 40 ? c.name.substr(c.name.size() - 20) : c.name);
    const fs::path p = path(c.name);
    fs::create_directories(p.parent_path());
    c.make(p);
    const Verdict v = scan_file(*sig_current(), p.c_str());
    EXPECT_STREQ(c.want, threat_of(v));
    // The three heuristics guess; listed digests and the EICAR string are certain.
    if (c.want != nullptr) {
      const bool guess = std::string_view(c.want).starts_with("Heuristic.");
      EXPECT_EQ(guess ? VerdictKind::heuristic : VerdictKind::exact, v.kind);
      EXPECT_TRUE(v.digest_taken);
    }
    std::error_code ec;
    if (c.name == "max_size" || c.name == "over_size") fs::remove(p, ec);  // free the space early
  }
}

TEST_F(Scanner, DeviceIsNotScanned) {
  SKIP_UNLESS_ROOT();
  const std::string p = path("null");
  fs::create_directories(base_.str() + "/files");
  ASSERT_EQ(0, ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)));
  EXPECT_EQ(nullptr, threat_of(scan_file(*sig_current(), p.c_str())));
  EXPECT_EQ(nullptr, threat_of(scan_open_and_classify(*sig_current(), p.c_str())));
}

TEST_F(Scanner, LaterSignatureNamesTheEicarFile) {
  testutil::write_file(agent_paths().signatures, std::string(EICAR_SHA256) + " Vendor.Eicar\n");
  sig_reload();
  const std::string p = path("eicar.com");
  fs::create_directories(base_.str() + "/files");
  testutil::write_file(p, EICAR);
  EXPECT_STREQ("Vendor.Eicar", threat_of(scan_file(*sig_current(), p.c_str())));
}

// What the path turns into after the path check: the open itself must
// neither block on a FIFO nor follow a link, and only a regular file counts.
TEST_F(Scanner, SwappedPathIsNeitherOpenedBlockingNorFollowed) {
  fs::create_directories(base_.str() + "/files");
  const std::string target = path("eicar.com");
  testutil::write_file(target, EICAR);
  const std::string fifo = path("fifo"), link = path("link"), link_fifo = path("link_fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  fs::create_symlink(target, link);
  fs::create_symlink(fifo, link_fifo);
  for (const std::string& p : {fifo, link, link_fifo}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(nullptr, threat_of(scan_open_and_classify(*sig_current(), p.c_str())));  // a block here hangs the test
  }
  const Verdict v = scan_open_and_classify(*sig_current(), target.c_str());
  EXPECT_STREQ("EICAR-Test-File", threat_of(v));
  const FileId& id = v.id;
  struct stat st;
  ASSERT_EQ(0, ::stat(target.c_str(), &st));
  EXPECT_TRUE(id.valid);
  EXPECT_EQ(st.st_dev, id.dev);
  EXPECT_EQ(st.st_ino, id.ino);
}

// A file that grows after it was examined: read past the size seen at open,
// but never past the limit.
TEST_F(Scanner, GrowthWhileReadingIsBoundedByTheLimit) {
  fs::create_directories(base_.str() + "/files");
  const std::string p = path("growing.bin");
  testutil::write_file(p, EICAR);
  for (std::uint64_t limit : {std::uint64_t{4} << 20, SCAN_MAX_BYTES}) {
    SCOPED_TRACE(limit);
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The file grows to 2 MiB more than the limit allows only in the first round.
    const std::uint64_t grown = limit == SCAN_MAX_BYTES ? 3 << 20 : (6 << 20);
    ASSERT_EQ(0, ::truncate(p.c_str(), static_cast<off_t>(grown)));
    Verdict got;
    scan_descriptor(*sig_current(), nullptr, fd.get(), p.c_str(), EICAR.size(), limit, got);
    if (grown > limit) {
      EXPECT_EQ(nullptr, threat_of(got));
      EXPECT_FALSE(got.digest_taken);
    } else {
      EXPECT_STREQ("EICAR-Test-File", threat_of(got));
    }
  }
}

TEST_F(Scanner, FileIdComesFromTheOpenedFile) {
  fs::create_directories(base_.str() + "/files");
  const std::string p = path("plain.txt");
  testutil::write_file(p, "plain");
  const Verdict v = scan_file(*sig_current(), p.c_str());
  EXPECT_EQ(nullptr, threat_of(v));
  const FileId& id = v.id;
  struct stat st;
  ASSERT_EQ(0, ::stat(p.c_str(), &st));
  EXPECT_TRUE(id.valid);
  EXPECT_EQ(st.st_ino, id.ino);
}

// The agent scans its own executable like anything else in a watched place.
TEST_F(Scanner, OwnExecutableIsClean) {
  EXPECT_EQ(nullptr, threat_of(scan_file(*sig_current(), testutil::agent_exe())));
  const std::string exe = testutil::read_file(testutil::agent_exe());
  ASSERT_GT(exe.size(), 1000u);
  for (const std::string& s : {EICAR, std::string("LD_PRELOAD"), std::string("/dev/tcp/"),
                               std::string("/etc/shadow"), std::string("ssh-rsa AAA"),
                               std::string("base64 -d"), std::string("ncat -e")}) {
    EXPECT_EQ(std::string::npos, exe.find(s)) << s;
  }
}

}  // namespace
