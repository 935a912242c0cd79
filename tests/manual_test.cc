// The manual pages, the shell completion and what `cmake --install` puts in
// place: every command and option of the usage texts is documented, and
// the agent's commands are completed.
#include <filesystem>
#include <regex>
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
const std::string kServerManual = SOURCE_DIR "/packaging/ruvuvaro-server.8";
const std::string kCompletion = SOURCE_DIR "/packaging/ruvuvaro.bash";

// The agent's usage text (on standard output when called without a command).
std::string agent_usage() { return run_agent({}).out; }

// The server's usage text, as --help prints it.
std::string server_usage() {
  auto r = testutil::run({RUVUVARO_SERVER_EXE, "--help"}, {});
  EXPECT_EQ(0, r.status) << r.err;
  return r.out;
}

// The commands a usage text lists: each line indented by two spaces names
// one or more ("  --scan <path> ..." gives "--scan"; "  group add|set NAME"
// gives "group add" and "group set"; "  user list | user remove NAME" gives
// "user list" and "user remove").
std::vector<std::string> usage_commands(const std::string& usage) {
  static const std::regex verbs("[a-z]+(\\|[a-z]+)*");
  std::vector<std::string> out;
  std::istringstream in(usage);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') continue;
    std::string rest = line.substr(2);
    for (std::size_t at = 0; at != std::string::npos;) {
      const std::size_t bar = rest.find(" | ", at);
      std::istringstream words(rest.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      std::string command, second;
      words >> command >> second;
      if (!command.starts_with("-") && std::regex_match(second, verbs)) {
        std::istringstream each(second);
        for (std::string verb; std::getline(each, verb, '|');) out.push_back(command + " " + verb);
      } else {
        out.push_back(command);
      }
      at = bar == std::string::npos ? bar : bar + 3;
    }
  }
  return out;
}

// Every option a usage text names ("--data", "--json", ...).
std::set<std::string> usage_options(const std::string& usage) {
  static const std::regex option("--[a-z][a-z-]*");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

// A manual's source with roff's escaped hyphens made plain.
std::string manual_text(const std::string& path) {
  std::string text = read_file(path);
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

// The heads of a manual's tagged paragraphs (the line after .TP or .TQ, when
// set in bold) as they read: without the macro, quotes and font changes.
std::vector<std::string> entry_heads(const std::string& manual) {
  std::vector<std::string> out;
  for (std::size_t at = manual.find("\n.T"); at != std::string::npos; at = manual.find("\n.T", at + 1)) {
    if (manual.compare(at, 5, "\n.TP\n") != 0 && manual.compare(at, 5, "\n.TQ\n") != 0) continue;
    const std::size_t from = at + 5;
    const std::string line = manual.substr(from, manual.find('\n', from) - from);
    if (!line.starts_with(".B")) continue;
    std::string head;
    for (std::size_t i = line.find(' '); i != std::string::npos && i < line.size(); ++i) {
      if (line[i] == '"') continue;
      if (line.compare(i, 2, "\\f") == 0) {
        i += 2;
        continue;
      }
      head += line[i];
    }
    const std::size_t first = head.find_first_not_of(' ');
    if (first != std::string::npos) out.push_back(head.substr(first));
  }
  return out;
}

// Whether the manual has an entry headed by `name` (alone or followed by
// its arguments).
bool has_entry(const std::vector<std::string>& heads, const std::string& name) {
  for (const std::string& h : heads) {
    if (h == name || h.starts_with(name + " ")) return true;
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

TEST(Manual, HasAnEntryForEveryCommandAndOptionOfItsUsageText) {
  struct Page {
    std::string manual;
    std::string usage;
    std::size_t min_commands;  // a parse that finds fewer went wrong
    std::vector<std::string> more_entries;  // options the usage text leaves out
    std::vector<std::string> sections;
  };
  const Page pages[] = {
      {kManual, agent_usage(), 15, {"--json"},
       {".SH EXIT STATUS", ".SH FILES", ".SH SETTINGS", ".SH LOG LINES", ".SH FALSE POSITIVES",
        ".SH UPDATES AND UPDATE TRUST", ".SH OUTPUT FOR SCRIPTS"}},
      {kServerManual, server_usage(), 20, {"--help"},
       {".SH OPTIONS", ".SH DATABASES", ".SH THE CONSOLE", ".SH SIGNED UPDATES",
        ".SH RUNNING AS THE DATA DIRECTORY'S OWNER", ".SH FILES", ".SH EXIT STATUS"}},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.manual);
    const std::vector<std::string> commands = usage_commands(page.usage);
    ASSERT_GE(commands.size(), page.min_commands) << page.usage;
    const std::string manual = manual_text(page.manual);
    const std::vector<std::string> heads = entry_heads(manual);
    for (const std::string& c : commands) EXPECT_TRUE(has_entry(heads, c)) << "command " << c;
    std::set<std::string> options = usage_options(page.usage);
    options.insert(page.more_entries.begin(), page.more_entries.end());
    for (const std::string& o : options) EXPECT_TRUE(has_entry(heads, o)) << "option " << o;
    for (const std::string& section : page.sections) EXPECT_NE(std::string::npos, manual.find(section)) << section;
    // groff finds nothing to warn about.
    if (fs::exists("/usr/bin/groff")) {
      auto r = testutil::run({"/usr/bin/groff", "-man", "-ww", "-z", page.manual}, {});
      EXPECT_EQ(0, r.status);
      EXPECT_EQ("", r.err);
    }
  }
}

TEST(Completion, OffersTheCommandsAndJsonWhereItApplies) {
  const std::vector<std::string> commands = usage_commands(agent_usage());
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
      {"usr/local/share/man/man8/ruvuvaro-server.8.gz", fs::perms(0644)},
      {"usr/local/share/bash-completion/completions/ruvuvaro", fs::perms(0644)},
      {"usr/local/lib/systemd/system/ruvuvaro.service", fs::perms(0644)},
      {"usr/local/bin/ruvuvaro-server", fs::perms(0755)},
      {"usr/local/lib/systemd/system/ruvuvaro-server.service", fs::perms(0644)},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    ASSERT_TRUE(fs::is_regular_file(root / w.path));
    EXPECT_EQ(w.mode, fs::status(root / w.path).permissions() & fs::perms::all);
  }
  // The unit starts the executable where it was installed.
  const std::string unit = read_file(root / "usr/local/lib/systemd/system/ruvuvaro.service");
  EXPECT_NE(std::string::npos, unit.find("\nExecStart=/usr/local/bin/ruvuvaro --foreground\n")) << unit;
  const std::string server_unit = read_file(root / "usr/local/lib/systemd/system/ruvuvaro-server.service");
  EXPECT_NE(std::string::npos,
            server_unit.find("\nExecStart=/usr/local/bin/ruvuvaro-server serve --data /var/lib/ruvuvaro-server\n"))
      << server_unit;
  // The manual pages are their sources, compressed.
  for (const auto& [installed, source] : {std::pair{wants[1].path, kManual}, std::pair{wants[2].path, kServerManual}}) {
    r = testutil::run({"/bin/sh", "-c", "gzip -dc '" + (root / installed).string() + "'"}, {});
    EXPECT_EQ(read_file(source), r.out) << installed;
  }
  EXPECT_EQ(read_file(kCompletion), read_file(root / wants[3].path));
}
