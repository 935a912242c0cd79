#include "engine/signatures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/agent.h"
#include "engine/signatures_internal.h"
#include "test_util.h"

namespace {

const std::string D = "0123456789abcdef00112233445566778899aabbccddeeff0f1e2d3c4b5a6978";

std::vector<unsigned char> bin(const std::string& hex) {
  std::vector<unsigned char> out(32);
  for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

const char* lookup(const std::string& hex) { return sig_lookup(bin(hex).data()); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class SigDb : public ::testing::Test {
 protected:
  void load(const std::string& content) {
    testutil::write_file(agent_paths().signatures, content);
    sig_reload();
  }
  testutil::AgentBase base_;
};

// One line of the file and what it makes: the threat name for D, or nullptr
// when the line is ignored.
TEST_F(SigDb, LineRules) {
  struct Case {
    std::string text;  // written as is: end the line yourself
    std::optional<std::string> want;
  };
  const std::string long_name(200, 'N');
  const Case cases[] = {
      {D + " Trojan.Foo\n", "Trojan.Foo"},
      {D + ":Trojan.Foo\n", "Trojan.Foo"},
      {D + "\tTrojan.Foo\n", "Trojan.Foo"},
      {D + " = Trojan.Foo\n", "Trojan.Foo"},
      {D + " \t:=:Trojan.Foo\n", "Trojan.Foo"},       // any run of the four
      {D + ",Trojan.Foo\n", ",Trojan.Foo"},           // a comma starts the name
      {D + " Trojan Foo  \n", "Trojan Foo  "},        // trailing blanks kept
      {D + "  \n", "Generic.Malware"},                // only separators
      {D + "::\n", "Generic.Malware"},
      {D + " \n", std::nullopt},                           // 65 characters: too short
      {D + "\n", std::nullopt},
      {D + "abcdef\n", "abcdef"},                     // 70 hex digits
      {upper(D) + " Up\n", "Up"},                     // upper-case digits
      {D + " Trojan.Foo\r\n", "Trojan.Foo"},          // CR LF like LF
      {D + " Trojan\rFoo\n", "Trojan"},               // cut at the first CR
      {D + " Trojan.Foo", "Trojan.Foo"},              // last line without LF
      {D + " Bad" + std::string(1, '\0') + "Tail\n", "Bad"},  // NUL ends the text
      {D.substr(0, 63) + " Trojan.Short\n", std::nullopt},   // 63 digits
      {D.substr(0, 10) + "g" + D.substr(11) + " X\n", std::nullopt},  // non-hex digit
      {" " + D + " Lead\n", std::nullopt},                  // no leading blanks
      {"#" + D + " Comment\n", std::nullopt},
      {D + " " + long_name + "\n", long_name.substr(0, 127)},  // name cut to 127
      // Lines are read in pieces of 511 characters: a comment of 510
      // characters and the rest of its physical line become two lines.
      {"#" + std::string(510, 'c') + D + " Tail.Piece\n", "Tail.Piece"},
      // A long entry line: its first piece is an entry whose name stops at
      // the piece end (then cut to 127); the rest, too short, is ignored.
      {D + " " + std::string(446, 'x') + "junk\n", std::string(127, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "line: " << c.text);
    load(c.text);
    if (!c.want) {
      EXPECT_EQ(nullptr, lookup(D));
      EXPECT_EQ(1, sig_count());
    } else {
      EXPECT_STREQ(c.want->c_str(), lookup(D));
      EXPECT_EQ(2, sig_count());
    }
  }
}

TEST_F(SigDb, NoFileHoldsOnlyTheBuiltInEntry) {
  sig_reload();
  EXPECT_EQ(1, sig_count());
  EXPECT_STREQ("EICAR-Test-File", lookup(EICAR_SHA256));
  EXPECT_FALSE(sig_current()->source().present);
}

TEST_F(SigDb, DefaultFileContentAndCount) {
  sig_write_default();
  EXPECT_EQ("# Halvern signature database\n"
            "# format: <sha256-hex> <threat name>   (one per line, # = comment)\n"
            "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f EICAR-Test-File\n",
            testutil::read_file(agent_paths().signatures));
  sig_init();
  EXPECT_EQ(2, sig_count());
  EXPECT_STREQ("EICAR-Test-File", lookup(EICAR_SHA256));
}

TEST_F(SigDb, WriteDefaultLeavesExistingFileAlone) {
  testutil::write_file(agent_paths().signatures, "mine\n");
  sig_write_default();
  EXPECT_EQ("mine\n", testutil::read_file(agent_paths().signatures));
}

TEST_F(SigDb, LaterEntryWinsAndDuplicatesCount) {
  const std::string E = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
  load(D + " First\n" + std::string(EICAR_SHA256) + " Eicar.Override\n" + E + " Other\n" +
       upper(D) + " Second\n");
  EXPECT_EQ(5, sig_count());
  EXPECT_STREQ("Second", lookup(D));
  EXPECT_STREQ("Eicar.Override", lookup(EICAR_SHA256));  // a file line beats the built-in
  EXPECT_STREQ("Other", lookup(E));
}

// The builder's own rules for entries added one by one.
TEST(SigBuilderTest, AddRules) {
  const std::string E = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
  SigBuilder b;
  b.add_hex("abc", "Short");  // not 64 characters: nothing
  EXPECT_EQ(0, b.count());
  // Not hex: counted, but it can never match a digest.
  b.add_hex(std::string(64, 'z').c_str(), "Zed");
  EXPECT_EQ(1, b.count());
  b.add_hex(D.c_str(), std::string(300, 'L').c_str());
  b.add_text(E + " From.Text\n");
  b.add_hex(upper(E).c_str(), "Added.Later");
  const auto db = b.build(SigSource{});
  EXPECT_EQ(4, db->count());
  EXPECT_EQ(nullptr, db->lookup(bin(std::string(64, '0')).data()));
  EXPECT_EQ(std::string(127, 'L'), db->lookup(bin(D).data()));
  EXPECT_STREQ("Added.Later", db->lookup(bin(E).data()));
  EXPECT_EQ(0, b.count());  // the builder starts over
}

TEST_F(SigDb, ReloadAfterFileChangeHoldsOnlyTheNewFile) {
  const std::string E = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
  load(D + " Old.One\n" + E + " Old.Two\n");
  EXPECT_EQ(3, sig_count());
  load("# new\n" + E + " New.Two\n" + E + " New.Three\n");
  EXPECT_EQ(3, sig_count());
  EXPECT_EQ(nullptr, lookup(D));
  EXPECT_STREQ("New.Three", lookup(E));
  EXPECT_STREQ("EICAR-Test-File", lookup(EICAR_SHA256));
}

// Many entries with duplicates, read through the buffered reader: every
// digest must name its last line, through every growth of the tables.
TEST_F(SigDb, ManyEntriesLastLineWins) {
  std::mt19937_64 rng(7);
  std::vector<std::string> digests;
  std::map<std::string, std::string> want;
  std::string file;
  char hex[65];
  for (int i = 0; i < 60000; ++i) {
    std::string d;
    if (!digests.empty() && rng() % 10 == 0) {
      d = digests[rng() % digests.size()];
    } else {
      std::snprintf(hex, sizeof hex, "%016llx%016llx%016llx%016llx", (unsigned long long)rng(),
                    (unsigned long long)rng(), (unsigned long long)rng(), (unsigned long long)rng());
      d = hex;
      digests.push_back(d);
    }
    const std::string name = "Name." + std::to_string(i);
    file += (i % 3 ? d : upper(d)) + " " + name + "\n";
    want[d] = name;
  }
  load(file);
  EXPECT_EQ(60001, sig_count());
  for (const auto& [d, name] : want) ASSERT_STREQ(name.c_str(), lookup(d)) << d;
}

// ---------------------------------------------------------------------------
// The compiled index

// What the text parser makes of a signature file read with fgets and a
// 512-byte buffer: the count and, for each digest, the name of its last line.
struct Expected {
  int count = 1;
  std::map<std::string, std::string> last{{EICAR_SHA256, "EICAR-Test-File"}};
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Expected parse_like_fgets(const std::string& text) {
  Expected e;
  FILE* f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (f == nullptr) return e;  // empty text
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) {
    SigLine l;
    if (!sig_parse_line(std::string_view(buf, std::strlen(buf)), &l)) continue;
    ++e.count;
    e.last[lower(l.hex)] = std::string(l.name);
  }
  std::fclose(f);
  return e;
}

std::string random_hex(std::mt19937_64& rng) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%016llx%016llx%016llx%016llx", (unsigned long long)rng(),
                (unsigned long long)rng(), (unsigned long long)rng(), (unsigned long long)rng());
  return hex;
}

// A signature file of `lines` lines of every kind: duplicates (a tenth of
// the entries, the EICAR digest among them), both letter cases, every
// separator, CR LF, comments, blank and broken lines, long names and lines
// longer than the line buffer.
std::string random_db(std::mt19937_64& rng, int lines, std::vector<std::string>* digests) {
  static const char* const kSeparators[] = {" ", "\t", ":", " = ", "  ", ",", " :=\t"};
  std::string text;
  for (int i = 0; i < lines; ++i) {
    const unsigned kind = static_cast<unsigned>(rng() % 100);
    if (kind < 3) {
      text += "# comment " + std::to_string(i) + "\n";
      continue;
    }
    if (kind < 5) {
      text += random_hex(rng).substr(0, 63) + " Broken\n";
      continue;
    }
    std::string d;
    if (kind < 15 && !digests->empty()) {
      d = (*digests)[rng() % digests->size()];
    } else if (kind == 15) {
      d = EICAR_SHA256;
    } else {
      d = random_hex(rng);
      digests->push_back(d);
    }
    std::string name = "Fam" + std::to_string(i % 97) + ".N" + std::to_string(i);
    if (kind == 20) name = std::string(200, 'L');
    if (kind == 21) name.clear();  // only separators: "Generic.Malware", or too short
    if (kind == 22) name += std::string(600, 'x');  // past the line buffer
    text += (kind % 2 ? upper(d) : d) + kSeparators[rng() % 7] + name + (kind % 5 == 0 ? "\r\n" : "\n");
  }
  return text;
}

// Whether `db` gives exactly the answers of `want`, and nothing for the
// digests in `absent`.
void expect_same_answers(const SignatureDb& db, const Expected& want, const std::vector<std::string>& absent) {
  EXPECT_EQ(want.count, db.count());
  for (const auto& [d, name] : want.last) ASSERT_STREQ(name.c_str(), db.lookup(bin(d).data())) << d;
  for (const std::string& d : absent) {
    if (want.last.count(d) == 0) {
      ASSERT_EQ(nullptr, db.lookup(bin(d).data())) << d;
    }
  }
}

std::vector<std::string> random_digests(std::mt19937_64& rng, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(random_hex(rng));
  return out;
}

class SigIndex : public SigDb {
 protected:
  std::string index() const { return agent_paths().data + "/" + SIG_INDEX_NAME; }
  ino_t index_ino() const {
    struct stat st;
    return ::stat(index().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::shared_ptr<const SignatureDb> open() const {
    return sig_open(agent_paths().signatures.c_str(), index().c_str());
  }
  std::shared_ptr<const SignatureDb> open_in_memory() const {
    SigOpenOptions o;
    o.index_min_bytes = UINT64_MAX;
    return sig_open(agent_paths().signatures.c_str(), index().c_str(), o);
  }
};

// Served from the mapped index, from memory, or built afresh: the same
// answers as the text parser, duplicates and their order included.
TEST_F(SigIndex, AnswersLikeTheTextParser) {
  std::mt19937_64 rng(3);
  std::vector<std::string> digests;
  const std::string text = random_db(rng, 40000, &digests);
  testutil::write_file(agent_paths().signatures, text);
  const Expected want = parse_like_fgets(text);
  const std::vector<std::string> absent = random_digests(rng, 2000);

  const auto memory = open_in_memory();
  EXPECT_FALSE(memory->mapped());
  expect_same_answers(*memory, want, absent);

  const auto built = open();
  ASSERT_TRUE(built->mapped());
  EXPECT_TRUE(built->source().stable);
  expect_same_answers(*built, want, absent);
  const ino_t ino = index_ino();
  ASSERT_NE(0u, ino);

  const auto reused = open();  // the index as another process finds it
  ASSERT_TRUE(reused->mapped());
  EXPECT_EQ(ino, index_ino());
  EXPECT_EQ(built->source(), reused->source());
  expect_same_answers(*reused, want, absent);
}

// Every seed of the line parser's fuzz target, through an index image and
// through memory.
TEST(SigIndexImage, FuzzCorpusAnswersLikeTheTextParser) {
  std::mt19937_64 rng(5);
  const std::vector<std::string> absent = random_digests(rng, 50);
  int files = 0;
  for (const auto& f : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/fuzz/corpus/sigline_fuzz")) {
    SCOPED_TRACE(f.path().string());
    ++files;
    const std::string text = testutil::read_file(f.path());
    const Expected want = parse_like_fgets(text);
    SigBuilder b;
    b.add_builtin();
    b.add_text(text);
    const FileStamp stamp{1, 2, text.size(), 3, 4};
    const std::string image = b.index_image(stamp);
    auto copy = std::make_shared<std::vector<std::uint64_t>>((image.size() + 7) / 8);
    std::memcpy(copy->data(), image.data(), image.size());
    const auto db = sig_from_index_image(copy, copy->data(), image.size(), &stamp);
    ASSERT_NE(nullptr, db);
    expect_same_answers(*db, want, absent);
    expect_same_answers(*b.build(SigSource{}), want, absent);
  }
  EXPECT_GE(files, 5);
}

// An index that does not match the text exactly is never used: it is
// rebuilt, and the answers are the text's.
TEST_F(SigIndex, DamagedForeignOrStaleIndexIsRebuilt) {
  std::mt19937_64 rng(9);
  std::vector<std::string> digests;
  const std::string text = random_db(rng, 3000, &digests);
  testutil::write_file(agent_paths().signatures, text);
  const Expected want = parse_like_fgets(text);
  const std::vector<std::string> absent = random_digests(rng, 200);

  auto edit_header = [this](const std::function<void(SigIndexHeader&)>& change, bool reseal) {
    std::string bytes = testutil::read_file(index());
    SigIndexHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    change(h);
    std::memcpy(bytes.data(), &h, sizeof h);
    if (reseal) sig_index_reseal(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    testutil::write_file(index(), bytes);
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"empty", [&] { testutil::write_file(index(), ""); }},
      {"truncated by a byte",
       [&] { ASSERT_EQ(0, ::truncate(index().c_str(), static_cast<off_t>(std::filesystem::file_size(index())) - 1)); }},
      {"cut inside the header", [&] { ASSERT_EQ(0, ::truncate(index().c_str(), 100)); }},
      {"a byte longer", [&] { testutil::write_file(index(), testutil::read_file(index()) + "x"); }},
      {"source changed, checksum not", [&] { edit_header([](SigIndexHeader& h) { h.src_size ^= 1; }, false); }},
      {"checksum damaged", [&] { edit_header([](SigIndexHeader& h) { h.checksum[7] ^= 0x40; }, false); }},
      {"other format", [&] { edit_header([](SigIndexHeader& h) { h.format = SIG_INDEX_FORMAT + 1; }, true); }},
      {"other byte order", [&] { edit_header([](SigIndexHeader& h) { h.byte_order = 0x04030201; }, true); }},
      {"other magic", [&] { edit_header([](SigIndexHeader& h) { h.magic[0] = 'X'; }, true); }},
      {"names past the end", [&] { edit_header([](SigIndexHeader& h) { h.names_len += 4096; }, true); }},
      {"slots over the entries", [&] { edit_header([](SigIndexHeader& h) { h.slot_count *= 2; }, true); }},
      {"slot count no power of two", [&] { edit_header([](SigIndexHeader& h) { h.slot_count -= 1; }, true); }},
      {"entries over the slots", [&] { edit_header([](SigIndexHeader& h) { h.entries_off -= 4096; }, true); }},
      {"entries over the names", [&] { edit_header([](SigIndexHeader& h) { h.entry_count += 200; }, true); }},
      {"probe past the table", [&] { edit_header([](SigIndexHeader& h) { h.max_probe = 1u << 31; }, true); }},
      {"built from another file", [&] { edit_header([](SigIndexHeader& h) { h.src_ino += 1; }, true); }},
      {"a link", [&] {
         const std::string real = index() + ".real";
         ASSERT_EQ(0, ::rename(index().c_str(), real.c_str()));
         ASSERT_EQ(0, ::symlink(real.c_str(), index().c_str()));
       }},
  };
  ASSERT_TRUE(open()->mapped());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    const auto db = open();
    EXPECT_TRUE(db->mapped());
    expect_same_answers(*db, want, absent);
    // The rebuilt index is trusted by the next process.
    const ino_t rebuilt = index_ino();
    EXPECT_TRUE(open()->mapped());
    EXPECT_EQ(rebuilt, index_ino());
  }

  // Another owner's index is not this process's to trust (root may run
  // this test; the index then belongs to someone else).
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chown(index().c_str(), 4321, 4321));
    const ino_t foreign = index_ino();
    EXPECT_TRUE(open()->mapped());
    EXPECT_NE(foreign, index_ino());
  }

  // The text rewritten in place, same size, its modification time put back:
  // only the change time tells, and the index follows the new text.
  std::string changed = text;
  const std::size_t at = changed.find(".N");
  ASSERT_NE(std::string::npos, at);
  changed[at + 1] = 'M';
  struct stat before;
  ASSERT_EQ(0, ::stat(agent_paths().signatures.c_str(), &before));
  testutil::write_file(agent_paths().signatures, changed);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, agent_paths().signatures.c_str(), times, 0));
  const auto db = open();
  ASSERT_TRUE(db->mapped());
  expect_same_answers(*db, parse_like_fgets(changed), absent);
}

// A scan holds the database it started with, mapped or not, while reloads
// replace the index and the current database.
TEST_F(SigIndex, HeldDatabaseOutlivesReloads) {
  std::mt19937_64 rng(13);
  std::vector<std::string> digests;
  const std::string old_text = random_db(rng, 3000, &digests);
  const std::string new_text = random_db(rng, 3000, &digests);
  const Expected old_want = parse_like_fgets(old_text), new_want = parse_like_fgets(new_text);
  const std::vector<std::string> absent = random_digests(rng, 100);
  load(old_text);
  const std::shared_ptr<const SignatureDb> held = sig_current();
  ASSERT_TRUE(held->mapped());
  // Written elsewhere and renamed into place, as an update does.
  testutil::write_file(agent_paths().signatures + ".new", new_text);
  ASSERT_EQ(0, ::rename((agent_paths().signatures + ".new").c_str(), agent_paths().signatures.c_str()));
  sig_reload();
  ASSERT_NE(held, sig_current());
  EXPECT_TRUE(sig_current()->mapped());
  expect_same_answers(*sig_current(), new_want, absent);
  expect_same_answers(*held, old_want, absent);
}

// Processes that find no index at the same moment: one builds it, every
// one gets the right answers, no temporary file is left.
TEST_F(SigIndex, ConcurrentOpenersBuildOneIndex) {
  std::mt19937_64 rng(17);
  std::vector<std::string> digests;
  const std::string text = random_db(rng, 20000, &digests);
  testutil::write_file(agent_paths().signatures, text);
  const Expected want = parse_like_fgets(text);
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const auto db = open();
      bool ok = db->mapped() && db->count() == want.count;
      for (const auto& [d, name] : want.last) ok = ok && db->lookup(bin(d).data()) == name;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const auto& f : std::filesystem::directory_iterator(agent_paths().data)) {
    EXPECT_EQ(std::string::npos, f.path().filename().string().find(".tmp")) << f.path();
  }
  EXPECT_TRUE(open()->mapped());
}

// Where no index can be written, the database is built in memory and
// answers the same.
TEST_F(SigIndex, UnwritableIndexFallsBackToMemory) {
  std::mt19937_64 rng(19);
  std::vector<std::string> digests;
  const std::string text = random_db(rng, 3000, &digests);
  testutil::write_file(agent_paths().signatures, text);
  std::filesystem::create_directory(index());  // the name is taken
  const auto db = open();
  expect_same_answers(*db, parse_like_fgets(text), random_digests(rng, 100));
  EXPECT_TRUE(std::filesystem::is_directory(index()));
}

// A small file is read every time and left without an index; one just
// written does not yet name its content for good.
TEST_F(SigIndex, SmallFileHasNoIndex) {
  load(D + " Small\n");
  EXPECT_FALSE(sig_current()->mapped());
  EXPECT_FALSE(sig_current()->source().stable);
  EXPECT_FALSE(std::filesystem::exists(index()));
  EXPECT_STREQ("Small", lookup(D));
}

// Look-ups from several threads while the current database is replaced:
// each answer is that of the database the thread holds (run under
// ThreadSanitizer as well).
TEST_F(SigDb, LookupsWhileReloading) {
  SigBuilder b;
  b.add_hex(D.c_str(), "One");
  const std::shared_ptr<const SignatureDb> one = b.build(SigSource{});
  b.add_hex(D.c_str(), "Two");
  b.add_hex(EICAR_SHA256, "Two.Eicar");
  const std::shared_ptr<const SignatureDb> two = b.build(SigSource{});
  sig_install(one);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      const std::vector<unsigned char> d = bin(D);
      while (!stop) {
        const std::shared_ptr<const SignatureDb> db = sig_current();
        const char* name = db->lookup(d.data());
        if (name == nullptr || std::string(name) != (db->count() == 1 ? "One" : "Two")) ++wrong;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) sig_install(i % 2 ? one : two);
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
