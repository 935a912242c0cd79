#include "engine/scanner.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/fileutil.h"
#include "core/log.h"
#include "engine/allowlist.h"
#include "engine/archive.h"
#include "engine/rules.h"
#include "engine/scanner_internal.h"
#include "engine/sha256.h"
#include "engine/signatures.h"
#include "engine/trust.h"

namespace {

constexpr char kDoubleExtension[] = "Heuristic.DoubleExtension";
constexpr char kEicarName[] = "EICAR-Test-File";
constexpr char kSuspiciousElf[] = "Heuristic.SuspiciousELF";
constexpr char kSuspiciousScript[] = "Heuristic.SuspiciousScript";
constexpr std::size_t kBaseNameCut = 255;

// The agent scans its own executable like any other file (an update
// package lands in a watched place), so the texts its heuristics look for
// must not stand in it as plain bytes, or it would flag itself. They are
// kept masked and unmasked once, at first use. The mask is read through a
// volatile so that the compiler cannot unmask them at build time either.
constexpr unsigned char kMaskSeed = 0xA7;
volatile unsigned char g_maskSeed = kMaskSeed;

constexpr unsigned char mask_at(unsigned char seed, std::size_t i) {
  return static_cast<unsigned char>(seed + 0x3B * i);
}

struct Masked {
  unsigned char bytes[68];
  std::size_t len;
  template <std::size_t N>
  consteval Masked(const char (&s)[N]) : bytes{}, len(N - 1) {
    static_assert(N - 1 <= sizeof bytes);
    for (std::size_t i = 0; i < N - 1; ++i) bytes[i] = static_cast<unsigned char>(s[i] ^ mask_at(kMaskSeed, i));
  }
};

constexpr Masked EXEC_EXT[] = {".sh", ".bin", ".run", ".elf", ".py", ".pl", ".exe"};

constexpr Masked DOUBLE_EXT[] = {".pdf", ".doc", ".docx", ".xls", ".xlsx", ".jpg", ".jpeg",
                                 ".png", ".gif", ".txt", ".mp3", ".mp4", ".zip"};

constexpr Masked SUSP_SCRIPT_PATTERNS[] = {"curl",     "wget",     "base64", "eval",
                                           "exec(",    "chmod +x", "/dev/tcp", "mkfifo",
                                           "nc ",      "ncat",     "powershell"};

constexpr Masked SUSP_ELF_STRINGS[] = {"ptrace",    "LD_PRELOAD", "/dev/tcp/", "chmod +s",
                                       "setuid(",   "curl http",  "wget http", "base64 -d",
                                       "nc -e ",    "ncat -e",    "/etc/shadow", "ssh-rsa AAA"};

constexpr Masked EICAR_STRING[] = {
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"};

struct Tables {
  std::vector<std::string> exec_ext, double_ext, script, elf;
  std::string eicar;
};

template <std::size_t N>
std::vector<std::string> unmask(const Masked (&table)[N]) {
  const unsigned char seed = g_maskSeed;
  std::vector<std::string> out;
  for (const Masked& m : table) {
    std::string s(m.len, '\0');
    for (std::size_t i = 0; i < m.len; ++i) s[i] = static_cast<char>(m.bytes[i] ^ mask_at(seed, i));
    out.push_back(std::move(s));
  }
  return out;
}

const Tables& tables() {
  static const Tables t = [] {
    Tables r;
    r.exec_ext = unmask(EXEC_EXT);
    r.double_ext = unmask(DOUBLE_EXT);
    r.script = unmask(SUSP_SCRIPT_PATTERNS);
    r.elf = unmask(SUSP_ELF_STRINGS);
    r.eicar = unmask(EICAR_STRING)[0];
    return r;
  }();
  return t;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool in_table(const std::vector<std::string>& table, std::string_view ext) {
  for (const std::string& e : table) {
    if (iequal(e, ext)) return true;
  }
  return false;
}

// An executable extension behind a document (or another executable) one,
// judged on the base name only.
const char* name_verdict(std::string_view path) {
  const Tables& t = tables();
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || !in_table(t.exec_ext, base.substr(dot))) return nullptr;
  const std::string_view stem = base.substr(0, dot).substr(0, kBaseNameCut);
  const std::size_t inner = stem.rfind('.');
  if (inner == std::string_view::npos) return nullptr;
  const std::string_view ext = stem.substr(inner);
  return in_table(t.double_ext, ext) || in_table(t.exec_ext, ext) ? kDoubleExtension : nullptr;
}

bool contains(const unsigned char* buf, std::size_t n, const std::string& pat) {
  return ::memmem(buf, n, pat.data(), pat.size()) != nullptr;
}

// Whether at least `need` entries of `table` occur in the buffer.
bool count_reaches(const unsigned char* buf, std::size_t n, const std::vector<std::string>& table, int need) {
  int found = 0;
  for (const std::string& pat : table) {
    if (contains(buf, n, pat) && ++found >= need) return true;
  }
  return false;
}

// The content tests over the first bytes of the file.
const char* content_verdict(const unsigned char* buf, std::size_t n) {
  const Tables& t = tables();
  const bool script = n >= 3 && buf[0] == '#' && buf[1] == '!';
  const bool elf = n >= 5 && std::memcmp(buf, "\x7f" "ELF", 4) == 0;
  if (n >= t.eicar.size() && contains(buf, n, t.eicar)) return kEicarName;
  if (elf) return count_reaches(buf, n, t.elf, 2) ? kSuspiciousElf : nullptr;
  if (script) return count_reaches(buf, n, t.script, 3) ? kSuspiciousScript : nullptr;
  return nullptr;
}

// Reads up to `len` bytes; stops early at end of file or on an error, whose
// errno goes to `error`.
std::size_t read_some(int fd, unsigned char* buf, std::size_t len, int& error) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// ".ext" of a base name, lower case, or "" (none, or a hidden file's dot).
std::string lower_extension(const std::string& filename) {
  const std::size_t dot = filename.rfind('.');
  std::string extension = dot == std::string::npos || dot == 0 ? std::string() : filename.substr(dot);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return extension;
}

// The owner's user name of the file open on `fd`, remembered per thread
// for the last owner met (most trees belong to few users).
const char* owner_name(int fd, char* buf, std::size_t size) {
  struct stat st;
  buf[0] = '\0';
  if (::fstat(fd, &st) != 0) return buf;
  thread_local uid_t last_uid = static_cast<uid_t>(-1);
  thread_local char last_name[64] = "";
  if (st.st_uid != last_uid) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char scratch[1024];
    if (::getpwuid_r(st.st_uid, &pw, scratch, sizeof scratch, &found) == 0 && found != nullptr) {
      std::snprintf(last_name, sizeof last_name, "%s", found->pw_name);
    } else {
      std::snprintf(last_name, sizeof last_name, "%u", static_cast<unsigned>(st.st_uid));
    }
    last_uid = st.st_uid;
  }
  std::snprintf(buf, size, "%s", last_name);
  return buf;
}

// Runs the rules over the whole content `data` of the file open on `fd`,
// with the external variables of `path`.
bool rule_verdict(const RuleSet& rules, int fd, const char* path, const unsigned char* data, std::size_t len,
                  RuleMatch& match) {
  const std::string_view p(path);
  const std::size_t slash = p.rfind('/');
  const std::string filename(slash == std::string_view::npos ? p : p.substr(slash + 1));
  const std::string extension = lower_extension(filename);
  char owner[64];
  RuleExternals ext;
  ext.filename = filename.c_str();
  ext.filepath = path;
  ext.extension = extension.c_str();
  ext.filetype = rules_filetype(data, len);
  ext.owner = owner_name(fd, owner, sizeof owner);
  return rules_scan_mem(rules, data, len, ext, &match);
}

// What a member of an archive is judged by: its digest in the signature
// database, then the EICAR string, then the rules over its first bytes
// (those the walk keeps: SCAN_HEAD_BYTES). A member on the allow-list is
// clean.
class MemberTests : public ArchiveMemberCheck {
 public:
  MemberTests(const SignatureDb& db, const RuleSet* rules) : db_(db), rules_(rules) {}
  const char* check(const char* member, const unsigned char* head, std::size_t n,
                    const unsigned char digest[32]) override {
    const char* listed = db_.lookup(digest);
    const Tables& t = tables();
    const char* found = listed != nullptr                                   ? listed
                        : n >= t.eicar.size() && contains(head, n, t.eicar) ? kEicarName
                                                                            : nullptr;
    if (found == nullptr && rules_ != nullptr && member_rule(member, head, n)) found = match_.threat;
    return found != nullptr && !allow_contains(digest) ? found : nullptr;
  }
  // The rule that matched a member, when one did.
  const RuleMatch* rule_match() const { return matched_ ? &match_ : nullptr; }

 private:
  bool member_rule(const char* member, const unsigned char* head, std::size_t n) {
    const std::string_view chain(member);
    const std::size_t sep = chain.rfind(ARCHIVE_MEMBER_SEPARATOR);
    const std::string filename(sep == std::string_view::npos ? chain : chain.substr(sep + 2));
    const std::size_t slash = filename.rfind('/');
    const std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
    const std::string extension = lower_extension(base);
    RuleExternals ext;
    ext.filename = base.c_str();
    ext.filepath = member;
    ext.extension = extension.c_str();
    ext.filetype = rules_filetype(head, n);
    ext.owner = "";
    RuleMatch m;
    if (!rules_scan_mem(*rules_, head, n, ext, &m)) return false;
    match_ = m;
    matched_ = true;
    return true;
  }

  const SignatureDb& db_;
  const RuleSet* rules_;
  RuleMatch match_;
  bool matched_ = false;
};

// Walks the archive open on `fd` when nothing exact was found in it as a
// plain file; `member_rule` receives the rule that matched a member.
ArchiveFinding scan_archive(const SignatureDb& db, const RuleSet* rules, int fd, const char* path,
                            std::uint64_t size, RuleMatch* member_rule) {
  MemberTests tests(db, rules);
  const char* slash = std::strrchr(path, '/');
  ArchiveFinding f = archive_scan_fd(fd, size, slash != nullptr ? slash + 1 : path, archive_limits(), tests);
  if (const RuleMatch* m = tests.rule_match(); m != nullptr && f.outcome == ArchiveOutcome::detected) *member_rule = *m;
  return f;
}

}  // namespace

const char* verdict_kind_name(VerdictKind kind) {
  switch (kind) {
    case VerdictKind::exact:
      return "exact";
    case VerdictKind::heuristic:
      return "heuristic";
    case VerdictKind::report_only:
      return "report_only";
    case VerdictKind::rule:
      return "rule";
  }
  return "exact";
}

void scan_descriptor(const SignatureDb& db, const RuleSet* rules, int fd, const char* path, std::uint64_t size,
                     std::uint64_t max_bytes, Verdict& out) {
  // With rules, the whole file (as large as it was seen) is read into one
  // buffer, whose start is the head; otherwise the head alone.
  const bool whole = rules != nullptr && size <= RULES_MAX_BYTES;
  const std::size_t head_len = size < SCAN_HEAD_BYTES ? static_cast<std::size_t>(size) : SCAN_HEAD_BYTES;
  const std::size_t first_len = whole ? static_cast<std::size_t>(size) : head_len;
  std::unique_ptr<unsigned char[]> head(new (std::nothrow) unsigned char[first_len]);
  if (!head) return;
  const std::size_t n = read_some(fd, head.get(), first_len, out.error);
  if (out.error != 0 || n > max_bytes) return;
  sha256_context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, head.get(), n);
  // The content tests run now so that the head buffer can carry the rest
  // of the file through the digest; their verdict only counts if neither
  // the digest nor the name decides first.
  const char* by_content = content_verdict(head.get(), n < head_len ? n : head_len);
  const bool archive = archive_sniff(head.get(), n < head_len ? n : head_len);
  RuleMatch match;
  const bool by_rule = whole && by_content != kEicarName && rule_verdict(*rules, fd, path, head.get(), n, match);

  std::uint64_t total = n;
  if (n == first_len) {  // the file may go on past the size seen at open
    unsigned char small[65536];
    unsigned char* buf = first_len >= sizeof small ? head.get() : small;
    const std::size_t cap = first_len >= sizeof small ? first_len : sizeof small;
    for (;;) {
      const std::size_t got = read_some(fd, buf, cap, out.error);
      if (out.error != 0) return;
      if (got == 0) break;
      total += got;
      // A writer appending without end must not keep the agent reading.
      if (total > max_bytes) return;
      sha256_update(&ctx, buf, got);
      if (got < cap) break;
    }
  }
  sha256_final(&ctx, out.digest);
  out.digest_taken = true;
  out.size = total;
  const char* listed = db.lookup(out.digest);
  // The members, unless the file itself already decides exactly.
  ArchiveFinding inside;
  RuleMatch member_rule;
  if (archive && listed == nullptr && by_content != kEicarName && !by_rule)
    inside = scan_archive(db, rules, fd, path, total, &member_rule);
  if (inside.outcome == ArchiveOutcome::limit_exceeded) {
    log_msg(LOG_LEVEL_INFO, "archive %s: %s reached at %s after %llu members, %llu bytes", path, inside.why.c_str(),
            inside.member.empty() ? "its start" : inside.member.c_str(),
            static_cast<unsigned long long>(inside.members), static_cast<unsigned long long>(inside.bytes));
  }
  out.deferred = inside.outcome == ArchiveOutcome::deferred;
  const bool inside_clean =
      inside.outcome == ArchiveOutcome::not_archive || inside.outcome == ArchiveOutcome::clean;
  out.content_clean = listed == nullptr && by_content == nullptr && !by_rule && !match.incomplete && inside_clean;
  const char* by_name = listed == nullptr ? name_verdict(path) : nullptr;
  if (listed == nullptr && by_name == nullptr && by_content == nullptr && !by_rule && inside_clean) return;
  // Something fired: a false positive the administrator listed is clean
  // whatever fired.
  if (allow_contains(out.digest)) return;

  const char* name = listed;
  VerdictKind kind = VerdictKind::exact;  // a listed digest
  const bool member_by_rule = inside.outcome == ArchiveOutcome::detected && member_rule.threat[0] != '\0';
  if (name == nullptr && inside.outcome == ArchiveOutcome::detected && !member_by_rule) {
    name = inside.threat.c_str();  // exact too: the archive carries it
    out.member = inside.member;
  }
  PackageTrust trust(fd, out.digest);
  // A rule, like the content heuristics, is void on content the package
  // database records anywhere: the file's, or the archive's that holds the
  // member it matched.
  const RuleMatch* rule = by_rule ? &match : member_by_rule ? &member_rule : nullptr;
  if (name == nullptr && rule != nullptr && !trust.known_content()) {
    name = rule->threat;
    kind = VerdictKind::rule;
    std::snprintf(out.rule_author, sizeof out.rule_author, "%s", rule->author);
    out.rule_quarantine = rule->quarantine;
    if (rule == &member_rule) out.member = inside.member;
  }
  // A packaged file under its own name keeps that name; its content is then
  // packaged too, so only the EICAR string can still decide below.
  if (name == nullptr && by_name != nullptr && !trust.listed_at(path)) {
    name = by_name;
    kind = VerdictKind::heuristic;
  }
  if (name == nullptr && by_content != nullptr) {
    // Of the content tests only the EICAR string is certain; the others are
    // void on content the package database records anywhere.
    if (by_content == kEicarName) {
      name = by_content;
    } else if (!trust.known_content()) {
      name = by_content;
      kind = VerdictKind::heuristic;
    }
  }
  // An archive that could not be read whole is said so, for the record; of
  // packaged content it is not (a package's own archives are what they are).
  if (name == nullptr && (inside.outcome == ArchiveOutcome::limit_exceeded ||
                          inside.outcome == ArchiveOutcome::encrypted) && !trust.known_content()) {
    const bool limit = inside.outcome == ArchiveOutcome::limit_exceeded;
    name = limit ? ARCHIVE_LIMIT_EXCEEDED : ARCHIVE_ENCRYPTED;
    kind = VerdictKind::report_only;
    out.member = inside.member;
  }
  if (name == nullptr) return;
  out.kind = kind;
  std::snprintf(out.threat, sizeof out.threat, "%s", name);
}

Verdict scan_fd(const SignatureDb& db, int fd, const char* path, struct stat* st_out) {
  const std::shared_ptr<const RuleSet> rules = rules_current();
  return scan_fd(db, rules.get(), fd, path, st_out);
}

Verdict scan_fd(const SignatureDb& db, const RuleSet* rules, int fd, const char* path, struct stat* st_out) {
  Verdict v;
  struct stat local;
  struct stat& st = st_out != nullptr ? *st_out : local;
  if (::fstat(fd, &st) != 0) {
    v.error = errno;
    st = {};
    return v;
  }
  v.id = FileId{st.st_dev, st.st_ino, true};
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > SCAN_MAX_BYTES) {
    return v;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    v.error = errno;
    return v;
  }
  scan_descriptor(db, rules, fd, path, static_cast<std::uint64_t>(st.st_size), SCAN_MAX_BYTES, v);
  return v;
}

bool scan_name_fires(const char* path) { return name_verdict(path) != nullptr; }

Verdict scan_file_at(const SignatureDb& db, int dirfd, const char* name, const char* path) {
  const std::shared_ptr<const RuleSet> rules = rules_current();
  return scan_file_at(db, rules.get(), dirfd, name, path);
}

Verdict scan_file_at(const SignatureDb& db, const RuleSet* rules, int dirfd, const char* name, const char* path) {
  // O_NONBLOCK: a FIFO swapped in after the listing must not block the
  // open; O_NOFOLLOW: nor may a link swapped in lead anywhere.
  Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd) return scan_fd(db, rules, fd.get(), path);
  Verdict v;
  v.error = errno;
  return v;
}

Verdict scan_open_and_classify(const SignatureDb& db, const char* path) {
  return scan_file_at(db, AT_FDCWD, path, path);
}

Verdict scan_file(const SignatureDb& db, const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) {
    Verdict v;
    v.error = errno;
    return v;
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > SCAN_MAX_BYTES) {
    return Verdict{};
  }
  return scan_open_and_classify(db, path);
}
