// Publishing updates: the files under /updates/ that agents fetch, and the
// manifest that names them. Both are checked with the agent's own rules
// before anything is published (the signature lines as its loader reads
// them, the package as its engine stage unpacks and searches it), and
// every file is replaced atomically, the manifest last, so an agent never
// reads half a manifest nor a manifest naming a file not yet there.
//
// Threads: none of its own. Publications from several processes are
// serialised by a lock file in the updates directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char kManifestName[] = "manifest-linux.json";

// What the manifest offers now.
struct Published {
  std::int64_t sigs_version = 0;
  std::string sigs_url, sigs_sha256;
  std::string version, exe_url, exe_sha256;
};

// The manifest as the agent reads it (cloud/update.h); all empty when there
// is none yet.
Published published_read(const std::string& updates_dir);
// The manifest's text: a flat JSON object with the members that are set.
std::string manifest_text(const Published& p);

// Checks a signature database as the agent will load it: every line that
// is not blank and not a comment must make an entry (no line longer than
// the agent's line buffer), and there must be at least one entry. False
// with the first fault, by line number, in `why`.
bool check_signatures(std::string_view text, std::size_t* entries, std::string* why);
// Checks an engine version: two to four dotted decimal numbers, each within
// the agent's int range, without signs or blanks.
bool check_engine_version(std::string_view version, std::string* why);

// Publishes the signature database `file` as the next sigs_version. 0, or
// -1 with the reason in `why`.
int publish_signatures(const std::string& updates_dir, const std::string& file, std::int64_t* version,
                       std::string* why);
// Publishes the engine package `package` as `version`, which must be newer
// than the one published. The package must hold an executable that the
// agent would install and that answers --version. 0, or -1 with `why`.
int publish_engine(const std::string& updates_dir, const std::string& package, const std::string& version,
                   std::string* why);
