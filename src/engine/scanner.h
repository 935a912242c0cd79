// The file scanner: one path in, a verdict out.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/agent.h"
#include "engine/rules.h"
#include "engine/signatures.h"

// An exact verdict is the administrator's intent: a digest listed in the
// signature database (or the built-in entry) and the EICAR test string, in
// the file or in a member of it when it is an archive. A rule verdict is a
// match of a pattern rule (engine/rules.h), named "Rule.<namespace>.<rule>".
// A heuristic verdict (second extension, suspicious ELF, suspicious script)
// is a guess. An exact verdict comes before a rule, a rule before a
// heuristic. A report-only verdict says the file could not be judged whole
// (an archive past its limits, or with encrypted members): it is logged and
// reported, never acted on.
enum class VerdictKind { exact, heuristic, report_only, rule };

// The kind as the JSON output names it: "exact", "heuristic", "report_only",
// "rule".
const char* verdict_kind_name(VerdictKind kind);

// The report-only verdicts of archives (engine/archive.h).
inline constexpr char ARCHIVE_LIMIT_EXCEEDED[] = "Archive.LimitExceeded";
inline constexpr char ARCHIVE_ENCRYPTED[] = "Archive.Encrypted";

// What the scanner found in one file. The verdict owns its threat name, so it
// stays valid after the signature database is replaced.
struct Verdict {
  char threat[128] = "";  // empty: nothing found, or the file was not scanned
  VerdictKind kind = VerdictKind::exact;
  // When the file is an archive and the verdict is about a member of it:
  // the chain of member names below the file, "inner.tar.gz//eicar.com".
  // The verdict (and any action) still applies to the file itself.
  std::string member;
  // The file is an archive whose members are still to be read: the walk ran
  // out of this thread's time budget (ArchiveTimeBudget, engine/archive.h)
  // before anything fired. Nothing is known of it yet.
  bool deferred = false;
  bool digest_taken = false;  // the whole content was read and digested
  unsigned char digest[32] = {};
  std::uint64_t size = 0;  // bytes digested, when digest_taken
  // The digest was taken, and neither it nor the content tests found
  // anything, nor in any member when the file is an archive read whole: only the file's name (the second-extension test) can make a
  // verdict on this content, so it may be remembered as clean. Neither the
  // allow-list nor the package database has a say on such a file: they
  // only ever void a verdict.
  bool content_clean = false;
  FileId id;  // the file examined, once it was opened
  // errno of what kept the scanner from the file: it could not be opened,
  // examined or read to its end (0 when it was, or when there was nothing
  // to read: not a regular file, empty, too large).
  int error = 0;
  // A rule verdict's: the rule's `author` meta ("" when none), and whether
  // its meta asks that it be acted on everywhere (action = "quarantine").
  char rule_author[128] = "";
  bool rule_quarantine = false;

  bool detected() const { return threat[0] != '\0'; }
};

// Classifies the file at `path` (never following a final link): digest
// look-up in `db`, the EICAR test, the current rules (rules_current()) over
// files up to RULES_MAX_BYTES, then the second-extension test and the other
// content tests over the first 256 KiB; an archive's members
// (engine/archive.h) then pass the digest look-up and the EICAR test, never
// the heuristics (a member's name or content is no guess about the archive).
// A file whose digest is on the allow-list (engine/allowlist.h) is clean
// whatever fired; a rule or heuristic verdict is void on a file the package
// database vouches for (engine/trust.h).
Verdict scan_file(const SignatureDb& db, const char* path);

// Classifies the entry `name` of the directory open as `dirfd`, opened
// relative to it without following a link; `path` names it for the name test.
Verdict scan_file_at(const SignatureDb& db, int dirfd, const char* name, const char* path);

// Classifies the file open as `fd` (read from its start, through this
// descriptor only); `path` names it for the name test. `st`, when given,
// receives what fstat said of the file before it was read (zeroed when
// fstat failed).
Verdict scan_fd(const SignatureDb& db, int fd, const char* path, struct stat* st = nullptr);
// The same with the rule set `rules` (null: none) in place of the current one.
Verdict scan_fd(const SignatureDb& db, const RuleSet* rules, int fd, const char* path, struct stat* st = nullptr);
Verdict scan_file_at(const SignatureDb& db, const RuleSet* rules, int dirfd, const char* name, const char* path);

// Whether the second-extension test fires on `path`. On a file whose
// content was found clean (content_clean) under the same signatures, the
// verdict is clean when it does not fire; when it does, only a scan of the
// file can tell (the allow-list and the package database may void it).
bool scan_name_fires(const char* path);
