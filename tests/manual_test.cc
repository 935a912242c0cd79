// The manual page, the shell completion and what `cmake --install` puts in
// place: every command of the usage text is documented and completed.
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::run_agent;
using testutil::TempDir;

namespace {

const std::string kManual = SOURCE_DIR "/packaging/ruvuvaro.8";
const std::string kCompletion = SOURCE_DIR "/packaging/ruvuvaro.bash";

// The commands the usage text lists ("  --scan <path> ..." gives "--scan").
std::vector<std::string> usage_commands() {
  auto r = run_agent({});
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  --", 0) != 0) continue;
    out.push_back(line.substr(2, line.find_first_of(" ", 2) - 2));
  }
  return out;
}

// The manual's source with roff's escaped hyphens made plain.
std::string manual_text() {
  std::string text = read_file(kManual);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\-") == 0) {
      out += '-';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether the manual has an entry (a tagged paragraph) headed by `option`.
bool has_entry(const std::string& manual, const std::string& option) {
  for (const std::string& head : {".TP\n.B " + option + "\n", ".TP\n.BI " + option + " \"", ".TP\n.B " + option + " "}) {
    if (manual.find(head) != std::string::npos) return true;
  }
  return false;
}

// What the completion offers for the words typed so far (the last one is
// being completed).
std::set<std::string> complete(const std::vector<std::string>& words) {
  std::string script = "source '" + kCompletion + "'; COMP_WORDS=(";
  for (const std::string& w : words) script += "'" + w + "' ";
  script += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _ruvuvaro; printf '%s\\n' \"${COMPREPLY[@]}\"";
  auto r = testutil::run({"/bin/bash", "-c", script}, {});
  EXPECT_EQ(0, r.status) << r.err;
  std::set<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

}  // namespace

TEST(Manual, NamesEveryCommandOfTheUsageText) {
  const std::vector<std::string> commands = usage_commands();
  ASSERT_GE(commands.size(), 15u);
  const std::string manual = manual_text();
  for (const std::string& c : commands) EXPECT_TRUE(has_entry(manual, c)) << c << " has no entry in " << kManual;
  EXPECT_TRUE(has_entry(manual, "--json"));
  for (const char* section : {".SH EXIT STATUS", ".SH FILES", ".SH SETTINGS", ".SH LOG LINES", ".SH FALSE POSITIVES",
                              ".SH UPDATES AND UPDATE TRUST", ".SH OUTPUT FOR SCRIPTS"}) {
    EXPECT_NE(std::string::npos, manual.find(section)) << section;
  }
  // groff finds nothing to warn about.
  if (fs::exists("/usr/bin/groff")) {
    auto r = testutil::run({"/usr/bin/groff", "-man", "-ww", "-z", kManual}, {});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
  }
}

TEST(Completion, OffersTheCommandsAndJsonWhereItApplies) {
  const std::vector<std::string> commands = usage_commands();
  std::set<std::string> all(commands.begin(), commands.end());
  all.insert("--json");
  EXPECT_EQ(all, complete({"ruvuvaro", ""}));
  EXPECT_EQ(all, complete({"ruvuvaro", "--"}));
  EXPECT_EQ((std::set<std::string>{"--quarantine-list", "--quarantine-restore", "--quarantine-delete",
                                   "--quarantine-allow"}),
            complete({"ruvuvaro", "--quar"}));
  const std::set<std::string> with_json = {"--status", "--scan-quick", "--scan-full", "--scan", "--quarantine-list"};
  EXPECT_EQ(with_json, complete({"ruvuvaro", "--json", ""}));
  EXPECT_EQ(std::set<std::string>{"--json"}, complete({"ruvuvaro", "--status", ""}));
  EXPECT_EQ(std::set<std::string>{"--json"}, complete({"ruvuvaro", "--scan", "/tmp", ""}));
  EXPECT_EQ(std::set<std::string>{}, complete({"ruvuvaro", "--json", "--status", ""}));
  EXPECT_EQ(std::set<std::string>{}, complete({"ruvuvaro", "--version", ""}));
  EXPECT_EQ(std::set<std::string>{}, complete({"ruvuvaro", "--set-server", ""}));
  // A path after --scan completes as a file name.
  TempDir dir;
  dir.write("sample-file", "x");
  EXPECT_EQ(std::set<std::string>{dir.str() + "/sample-file"}, complete({"ruvuvaro", "--scan", dir.str() + "/sam"}));
}

TEST(Install, PutsTheProgramsUnitsManualAndCompletionInPlace) {
  TempDir dest;
  auto r = testutil::run({CMAKE_COMMAND, "--install", BINARY_DIR, "--prefix", "/usr/local"},
                         {.env = {{"DESTDIR", dest.str()}}, .timeout_ms = 60000});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const fs::path root = dest.path();
  struct Want {
    std::string path;
    fs::perms mode;
  };
  const Want wants[] = {
      {"usr/local/bin/ruvuvaro", fs::perms(0755)},
      {"usr/local/share/man/man8/ruvuvaro.8.gz", fs::perms(0644)},
      {"usr/local/share/bash-completion/completions/ruvuvaro", fs::perms(0644)},
      {"usr/local/lib/systemd/system/halvern.service", fs::perms(0644)},
      {"usr/local/bin/ruvuvaro-server", fs::perms(0755)},
      {"usr/local/lib/systemd/system/ruvuvaro-server.service", fs::perms(0644)},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    ASSERT_TRUE(fs::is_regular_file(root / w.path));
    EXPECT_EQ(w.mode, fs::status(root / w.path).permissions() & fs::perms::all);
  }
  // The unit starts the executable where it was installed.
  const std::string unit = read_file(root / "usr/local/lib/systemd/system/halvern.service");
  EXPECT_NE(std::string::npos, unit.find("\nExecStart=/usr/local/bin/ruvuvaro --foreground\n")) << unit;
  const std::string server_unit = read_file(root / "usr/local/lib/systemd/system/ruvuvaro-server.service");
  EXPECT_NE(std::string::npos,
            server_unit.find("\nExecStart=/usr/local/bin/ruvuvaro-server serve --data /var/lib/ruvuvaro-server\n"))
      << server_unit;
  // The manual page is the source, compressed.
  r = testutil::run({"/bin/sh", "-c", "gzip -dc '" + (root / wants[1].path).string() + "'"}, {});
  EXPECT_EQ(read_file(kManual), r.out);
  EXPECT_EQ(read_file(kCompletion), read_file(root / wants[2].path));
}
