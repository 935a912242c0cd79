// Publishing updates: the files under /updates/ that agents fetch, and the
// manifest that names them. Both are checked with the agent's own rules
// before anything is published (the signature lines as its loader reads
// them, the package as its engine stage unpacks and searches it), and
// every file is replaced atomically, the manifest last (with its signature,
// as one snapshot: server/release.h), so an agent never reads half a
// manifest nor a manifest naming a file not yet there.
//
// Threads: none of its own. Publications from several processes are
// serialised by a lock file in the updates directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/data_owner.h"
#include "server/release.h"

// The manifest as the agent reads it (cloud/update_manifest.h), with the id
// of the key that signed it. 0, -ENOENT when nothing is published yet (`out`
// all empty), or another -errno when it cannot be read.
int published_load(const std::string& updates_dir, Published* out);
// published_load, all empty when it cannot be read.
Published published_read(const std::string& updates_dir);

// Checks a signature database as the agent will load it: every line that
// is not blank and not a comment must make an entry (no line longer than
// the agent's line buffer), and there must be at least one entry. False
// with the first fault, by line number, in `why`.
bool check_signatures(std::string_view text, std::size_t* entries, std::string* why);
// Checks an engine version: two to four dotted decimal numbers, each within
// the agent's int range, without signs or blanks.
bool check_engine_version(std::string_view version, std::string* why);

// Every publication writes a new manifest (server/release.h), signed by
// `signer` when one is given.

// Publishes the signature database `file` as the next sigs_version. 0, or
// -1 with the reason in `why`.
int publish_signatures(const std::string& updates_dir, const NamedFile& file, std::int64_t* version,
                       std::string* why, const Signer* signer = nullptr);
inline int publish_signatures(const std::string& updates_dir, const std::string& path, std::int64_t* version,
                              std::string* why, const Signer* signer = nullptr) {
  return publish_signatures(updates_dir, open_named(path), version, why, signer);
}
// Publishes the engine package `package` as `version`, which must be newer
// than the one published. The package must hold an executable that the
// agent would install and that answers --version. 0, or -1 with `why`.
int publish_engine(const std::string& updates_dir, const NamedFile& package, const std::string& version,
                   std::string* why, const Signer* signer = nullptr);
inline int publish_engine(const std::string& updates_dir, const std::string& path, const std::string& version,
                          std::string* why, const Signer* signer = nullptr) {
  return publish_engine(updates_dir, open_named(path), version, why, signer);
}
// Publishes pattern rules as the next rules_version: the rule files
// ("*.yar", "*.yara") among `inputs` (files, or directories whose own rule
// files are taken; each read through its descriptor, never through a link)
// are compiled as the agent compiles them, one namespace per file name, and
// packed as one archive (cloud/rules_update.h). A file that does not
// compile refuses the whole set: `faults` gets "FILE:LINE: message" for
// each. When `clean` names trees, they are scanned with the compiled set
// (engine/scan_driver.h, links not followed, the package database given no
// say) and any rule that matches a file there refuses the set: `faults`
// gets "RULE matched PATH" for each. 0, or -1 with `why` (nothing
// published).
int publish_rules(const std::string& updates_dir, const std::vector<NamedFile>& inputs,
                  const std::vector<std::string>& clean, std::int64_t* version, std::vector<std::string>* faults,
                  std::string* why, const Signer* signer = nullptr);

// Signs the published manifest again, as it is, with a new serial and
// expiry at `now`: what keeps `expires` ahead. 0, or -1 with `why`.
int publish_resign(const std::string& updates_dir, const Signer& signer, std::int64_t now, std::int64_t* serial,
                   std::int64_t* expires, std::string* why);
