// Pattern rules: YARA rule sources the agent was given, in the directory
// <data>/rules/ (RULES_DIR_NAME), each file "*.yar" or "*.yara" its own
// namespace (the file name without its extension). The rules the management
// server publishes live in its subdirectory RULES_PUBLISHED_NAME, replaced
// whole by an update (cloud/rules_update.h); the files the administrator put
// in the rules directory itself stay in force beside them, and a published
// file whose namespace one of those already names is left out.
//
// A rule set is an immutable RuleSet, shared through
// std::shared_ptr<const RuleSet>: the compiled rules are read-only and used
// by every scanning thread at once, each through a libyara scanner of its
// own (one per thread, made at its first scan and kept). Only processes
// that scan load rules: commands that only report (--status, --version)
// never compile or map them.
//
// The compiled form lies beside the sources (RULES_COMPILED_NAME): built by
// the first process that needs it, under the lock "<compiled>.lock",
// written to a temporary file, flushed and renamed into place. Its header
// names the digest of the sources it was built from (every file's name and
// bytes) and of the libyara version, and the digest of the compiled bytes
// behind it; a compiled file whose key does not match the sources as they
// are now, or whose bytes do not match its digest, is never handed to
// libyara (rebuilt instead). A source that does not compile is left out and
// logged with its file:line and libyara's message; the others are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class RuleSet;

// Names in the data directory.
inline constexpr char RULES_DIR_NAME[] = "rules";
inline constexpr char RULES_COMPILED_NAME[] = "compiled.yarc";  // in the rules directory
inline constexpr char RULES_PUBLISHED_NAME[] = "published";     // in the rules directory

// Rules look at files up to this size; the content is read once, into
// memory, by the same read that digests it (never mapped: a file truncated
// under the scan cannot fault the process).
inline constexpr std::uint64_t RULES_MAX_BYTES = std::uint64_t{32} << 20;
// A file is given up by the rules after this long (logged once per process;
// a time-out is no detection).
inline constexpr int RULES_TIMEOUT_SECONDS = 10;
// Sets that limit (seconds, at least 1) for the scans that follow.
void rules_set_timeout(int seconds);

// One rule source: its file name and bytes.
struct RuleSource {
  std::string name;    // "x.yar", or "published/x.yar"; its namespace is "x"
  std::string text;
  std::string origin;  // what messages call it ("" : the name)
  bool required = false;  // a set without it is refused, not compiled without it
};

// True for the name of a rule source: "*.yar" or "*.yara", not hidden.
bool rules_source_name(std::string_view name);

// Compiles `sources`, each into the namespace of its name. A source that
// does not compile is left out (logged), unless it is required: then
// nothing is compiled and `errors` gets one "ORIGIN:LINE: message" per
// fault. Null when nothing compiled.
std::shared_ptr<const RuleSet> rules_compile(const std::vector<RuleSource>& sources, std::vector<std::string>* errors);

// The external variables every rule may read, set per file. Null members
// count as "".
struct RuleExternals {
  const char* filename = nullptr;   // base name
  const char* filepath = nullptr;   // whole path
  const char* extension = nullptr;  // ".ext" of the base name, lower case, or ""
  const char* filetype = nullptr;   // "ELF", "EXE", "ZIP", "PDF", "SCRIPT", or ""
  const char* owner = nullptr;      // owner's user name (or uid in digits)
};

// The first rule that matched.
struct RuleMatch {
  char threat[128] = "";  // "Rule.<namespace>.<rule>", cut to fit
  char author[128] = "";  // the rule's `author` meta, or ""
  bool quarantine = false;  // its meta says action = "quarantine"
  bool incomplete = false;  // no match, but the rules gave up (time-out, no memory)
};

// Runs the rules over `len` bytes at `data` (a whole file, or one member
// of an archive) with `ext` set; true when a rule matched, described in
// `out`. Safe from any thread: each thread scans through its own scanner.
bool rules_scan_mem(const RuleSet& rules, const unsigned char* data, std::size_t len, const RuleExternals& ext,
                    RuleMatch* out);

// Fills the filetype external from a file's first bytes.
const char* rules_filetype(const unsigned char* head, std::size_t len);

class RuleSet : public std::enable_shared_from_this<RuleSet> {
 public:
  struct Impl;
  explicit RuleSet(std::unique_ptr<Impl> impl);
  ~RuleSet();
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  // Digest of the sources (names and bytes) and the libyara version: what
  // a cached clean verdict depends on.
  const unsigned char* digest() const;
  int rule_count() const;
  int source_count() const;   // sources compiled into the set
  int failed_count() const;   // sources left out (did not compile)
  bool from_compiled_file() const;  // mapped from a compiled file (not built now)
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct RulesOpenOptions {
  int lock_wait_ms = 120000;  // for another process that compiles
};

// The rules of the sources in `dir` (null when it holds none that compile),
// through the compiled file there: read when its key matches, rebuilt under
// its lock otherwise. A directory that cannot be written to gets the rules
// compiled in memory.
std::shared_ptr<const RuleSet> rules_open(const char* dir, const RulesOpenOptions& options = {});

// The current rule set, or null when none is loaded. Safe from any thread.
std::shared_ptr<const RuleSet> rules_current();
// Loads the rules of <data>/rules/ and makes them current. Called by the
// commands and the daemon before they scan, never by those that do not.
void rules_reload();
// Makes `rules` current (tests).
void rules_install(std::shared_ptr<const RuleSet> rules);

// Number of rule source files in `dir` and its published subdirectory,
// without reading or compiling them.
int rules_source_files(const char* dir);

// Makes the rule files in the subdirectory `candidate` of the rules
// directory `dir` the published ones. The set they make with the
// administrator's files is compiled first (every candidate file must
// compile), and its compiled file saved as the set will be keyed once in
// place; then `candidate` and the published directory change names in one
// rename and the directory is flushed, so a crash leaves one whole set or
// the other. The old published files are left under the name `candidate`
// for the caller to remove. The new set, or null with `errors` (nothing
// changed).
std::shared_ptr<const RuleSet> rules_publish_candidate(const char* dir, const char* candidate,
                                                       std::vector<std::string>* errors);

// The rules directory of the paths in force: <data>/rules.
std::string rules_dir();
