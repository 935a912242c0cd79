#include "engine/rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "engine/rules_internal.h"
#include "engine/sha256.h"

namespace {

constexpr std::size_t kMaxSourceBytes = std::size_t{64} << 20;       // one rule file
constexpr std::size_t kMaxCompiledBytes = std::size_t{512} << 20;    // the compiled file
constexpr const char* kExternals[] = {"filename", "filepath", "extension", "filetype", "owner"};

// libyara initialised for as long as a rule set or a scanner needs it.
class YaraLibrary {
 public:
  YaraLibrary() : ok_(yr_initialize() == ERROR_SUCCESS) {}
  ~YaraLibrary() {
    if (ok_) yr_finalize();
  }
  YaraLibrary(const YaraLibrary&) = delete;
  YaraLibrary& operator=(const YaraLibrary&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

std::shared_ptr<YaraLibrary> yara_library() {
  static std::mutex m;
  static std::weak_ptr<YaraLibrary> held;
  std::lock_guard lock(m);
  std::shared_ptr<YaraLibrary> lib = held.lock();
  if (!lib) {
    lib = std::make_shared<YaraLibrary>();
    held = lib;
  }
  return lib->ok() ? lib : nullptr;
}

struct CompilerDeleter {
  void operator()(YR_COMPILER* c) const noexcept { yr_compiler_destroy(c); }
};
using Compiler = std::unique_ptr<YR_COMPILER, CompilerDeleter>;

bool is_rule_file(std::string_view name) { return rules_source_name(name); }

// A source's namespace: its file name without the directory and extension.
std::string namespace_of(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name.substr(0, name.rfind('.')));
}

// The names of the rule files in the directory open as `dirfd`, sorted.
// False when it cannot be listed.
bool list_sources(int dirfd, std::vector<std::string>& names) {
  Fd again(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!again) return false;
  UniqueDir dir(::fdopendir(again.get()));
  if (!dir) return false;
  again.release();
  while (dirent* de = ::readdir(dir.get())) {
    if (is_rule_file(de->d_name)) names.emplace_back(de->d_name);
  }
  std::sort(names.begin(), names.end());
  return true;
}

// Appends the rule files of the directory open as `dirfd`, read whole
// (never through a link), named with `prefix`; those whose namespace is in
// `taken` are left out. False when the directory cannot be listed.
bool read_dir_sources(int dirfd, const std::string& prefix, const std::vector<std::string>& taken, bool required,
                      std::vector<RuleSource>& out) {
  std::vector<std::string> names;
  if (!list_sources(dirfd, names)) return false;
  for (std::string& n : names) {
    if (std::find(taken.begin(), taken.end(), namespace_of(n)) != taken.end()) {
      log_msg(LOG_LEVEL_INFO, "rules: %s%s left out: a file of the rules directory has its namespace", prefix.c_str(),
              n.c_str());
      continue;
    }
    RuleSource s;
    const int rc = read_small_file_at(dirfd, n.c_str(), kMaxSourceBytes, s.text);
    if (rc != 0) {
      if (rc != -ENOENT) log_msg(LOG_LEVEL_WARN, "rules: cannot read %s%s: %s", prefix.c_str(), n.c_str(),
                                 std::strerror(-rc));
      continue;
    }
    s.name = prefix + n;
    s.required = required;
    out.push_back(std::move(s));
  }
  return true;
}

// The sources of the rules directory open as `dirfd`: the administrator's
// files, sorted, then those of the published directory open as `published`
// (when it is open), sorted. False when the rules directory cannot be
// listed.
bool read_sources(int dirfd, int published, bool published_required, std::vector<RuleSource>& out) {
  if (!read_dir_sources(dirfd, "", {}, false, out)) return false;
  if (published < 0) return true;
  std::vector<std::string> taken;
  for (const RuleSource& s : out) taken.push_back(namespace_of(s.name));
  read_dir_sources(published, std::string(RULES_PUBLISHED_NAME) + "/", taken, published_required, out);
  return true;
}

// The published directory below the rules directory open as `dirfd`.
Fd open_published(int dirfd, const char* name = RULES_PUBLISHED_NAME) {
  return Fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void fold_u64(sha256_context& ctx, std::uint64_t v) { sha256_update(&ctx, &v, sizeof v); }

// The key of a set of sources: the library that compiles them, the file
// format, and every file's name and bytes.
void rules_key(const std::vector<RuleSource>& sources, unsigned char out[32]) {
  sha256_context ctx;
  sha256_init(&ctx);
  const std::string lib = std::string("libyara ") + YR_VERSION;
  fold_u64(ctx, lib.size());
  sha256_update(&ctx, lib.data(), lib.size());
  fold_u64(ctx, RULES_FILE_FORMAT);
  for (const RuleSource& s : sources) {
    fold_u64(ctx, s.name.size());
    sha256_update(&ctx, s.name.data(), s.name.size());
    fold_u64(ctx, s.text.size());
    sha256_update(&ctx, s.text.data(), s.text.size());
  }
  sha256_final(&ctx, out);
}

void header_checksum(const RulesFileHeader& h, unsigned char out[32]) {
  sha256_context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, &h, offsetof(RulesFileHeader, checksum));
  sha256_final(&ctx, out);
}

struct CompileLog {
  std::string source;  // the file being added, as messages name it
  bool failed = false;
  bool quiet = false;  // the trial of each file logs; the final pass does not
  std::vector<std::string>* errors = nullptr;  // a required file's faults go here, not to the log
};

void on_compile_message(int level, const char* file, int line, const YR_RULE*, const char* message, void* user) {
  auto* log = static_cast<CompileLog*>(user);
  if (level != YARA_ERROR_LEVEL_ERROR) return;  // warnings (slow rules, say) do not stop a source
  log->failed = true;
  if (log->quiet) return;
  const char* name = file != nullptr ? file : log->source.c_str();
  if (log->errors != nullptr) {
    log->errors->push_back(std::string(name) + ":" + std::to_string(line) + ": " + message);
  } else {
    log_msg(LOG_LEVEL_WARN, "rules: %s:%d: %s (file left out)", name, line, message);
  }
}

Compiler new_compiler(CompileLog& log) {
  YR_COMPILER* c = nullptr;
  if (yr_compiler_create(&c) != ERROR_SUCCESS) return nullptr;
  Compiler compiler(c);
  // A rule file names no other file: what the agent was given is all it
  // compiles.
  yr_compiler_set_include_callback(c, nullptr, nullptr, nullptr);
  yr_compiler_set_callback(c, on_compile_message, &log);
  for (const char* name : kExternals) {
    if (yr_compiler_define_string_variable(c, name, "") != ERROR_SUCCESS) return nullptr;
  }
  return compiler;
}

// Adds one source (its namespace its name); false when it did not compile.
// A compiler that refused a source is of no further use.
bool add_source(YR_COMPILER* c, CompileLog& log, const RuleSource& s) {
  log.source = s.origin.empty() ? s.name : s.origin;
  log.failed = false;
  const std::string ns = namespace_of(s.name);
  const int errors = yr_compiler_add_string(c, s.text.c_str(), ns.c_str());
  return errors == 0 && !log.failed;
}

struct RulesDeleter {
  void operator()(YR_RULES* r) const noexcept { yr_rules_destroy(r); }
};

std::atomic<std::uint64_t> g_nextSetId{1};
std::atomic<int> g_timeoutSeconds{RULES_TIMEOUT_SECONDS};

// A stream over bytes in memory (reading) or into a string (writing).
struct MemStream {
  const unsigned char* data = nullptr;
  std::size_t len = 0, off = 0;
  std::string* out = nullptr;
};

std::size_t mem_read(void* ptr, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<MemStream*>(user);
  if (size == 0) return 0;
  const std::size_t avail = (s->len - s->off) / size;
  const std::size_t n = std::min(count, avail);
  std::memcpy(ptr, s->data + s->off, n * size);
  s->off += n * size;
  return n;
}

std::size_t mem_write(const void* ptr, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<MemStream*>(user);
  s->out->append(static_cast<const char*>(ptr), size * count);
  return count;
}

}  // namespace

struct RuleSet::Impl {
  std::shared_ptr<YaraLibrary> lib;  // outlives the rules
  std::unique_ptr<YR_RULES, RulesDeleter> rules;
  unsigned char key[32] = {};
  int rule_count = 0;
  int source_count = 0;
  int failed_count = 0;
  bool from_file = false;
  std::uint64_t id = g_nextSetId.fetch_add(1);
};

RuleSet::RuleSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RuleSet::~RuleSet() = default;
const unsigned char* RuleSet::digest() const { return impl_->key; }
int RuleSet::rule_count() const { return impl_->rule_count; }
int RuleSet::source_count() const { return impl_->source_count; }
int RuleSet::failed_count() const { return impl_->failed_count; }
bool RuleSet::from_compiled_file() const { return impl_->from_file; }

bool rules_read_header(const void* data, std::size_t len, const unsigned char* key, RulesFileHeader* out) {
  if (len < sizeof(RulesFileHeader)) return false;
  RulesFileHeader h;
  std::memcpy(&h, data, sizeof h);
  if (std::memcmp(h.magic, RULES_FILE_MAGIC, sizeof h.magic) != 0 || h.format != RULES_FILE_FORMAT ||
      h.byte_order != RULES_FILE_BYTE_ORDER || h.header_size != sizeof h) {
    return false;
  }
  unsigned char sum[32];
  header_checksum(h, sum);
  if (std::memcmp(sum, h.checksum, sizeof sum) != 0) return false;
  if (h.payload_size != len - sizeof h) return false;
  if (key != nullptr && std::memcmp(key, h.key, sizeof h.key) != 0) return false;
  *out = h;
  return true;
}

void rules_seal_header(RulesFileHeader* h) {
  std::memcpy(h->magic, RULES_FILE_MAGIC, sizeof h->magic);
  h->format = RULES_FILE_FORMAT;
  h->byte_order = RULES_FILE_BYTE_ORDER;
  h->header_size = sizeof *h;
  header_checksum(*h, h->checksum);
}

namespace {

int count_rules(YR_RULES* rules) {
  int n = 0;
  const YR_RULE* rule;
  yr_rules_foreach(rules, rule) { ++n; }
  return n;
}

// Compiles the sources that compile. Null when none does, or when a
// required one does not (its faults in `errors`, when given).
std::unique_ptr<RuleSet::Impl> compile(const std::vector<RuleSource>& sources, const unsigned char key[32],
                                       std::vector<std::string>* errors = nullptr) {
  std::vector<std::string> discard;
  if (errors == nullptr) errors = &discard;
  auto impl = std::make_unique<RuleSet::Impl>();
  impl->lib = yara_library();
  if (!impl->lib) return nullptr;
  std::memcpy(impl->key, key, 32);
  // Each source is tried on a compiler of its own first (parsing is cheap
  // next to building the tables), since a compiler that refused one source
  // takes no more.
  std::vector<const RuleSource*> good;
  bool refused = false;
  for (const RuleSource& s : sources) {
    CompileLog log;
    if (s.required) log.errors = errors;
    Compiler trial = new_compiler(log);
    if (!trial) return nullptr;
    if (add_source(trial.get(), log, s)) {
      good.push_back(&s);
    } else {
      ++impl->failed_count;
      refused = refused || s.required;
    }
  }
  if (refused || good.empty()) return nullptr;
  CompileLog log;
  log.quiet = true;
  Compiler all = new_compiler(log);
  if (!all) return nullptr;
  for (const RuleSource* s : good) {
    if (!add_source(all.get(), log, *s)) {
      // Sources that compile alone and not together (two files of one
      // namespace naming the same rule, or a shared limit).
      errors->push_back(log.source + ": does not compile with the files before it");
      log_msg(LOG_LEVEL_WARN, "rules: %s does not compile with the others: no rules loaded", log.source.c_str());
      return nullptr;
    }
  }
  YR_RULES* rules = nullptr;
  if (yr_compiler_get_rules(all.get(), &rules) != ERROR_SUCCESS) return nullptr;
  impl->rules.reset(rules);
  impl->source_count = static_cast<int>(good.size());
  impl->rule_count = count_rules(rules);
  return impl;
}

// The rules of a compiled file open on `fd`, when it was built from `key`
// and is whole. Only this user's or root's file is read.
std::unique_ptr<RuleSet::Impl> load_compiled(int fd, const unsigned char key[32]) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return nullptr;
  if (::lseek(fd, 0, SEEK_SET) != 0) return nullptr;
  std::string bytes;
  if (read_small_fd(fd, kMaxCompiledBytes, bytes) != 0) return nullptr;
  RulesFileHeader h;
  if (!rules_read_header(bytes.data(), bytes.size(), key, &h)) return nullptr;
  const auto* payload = reinterpret_cast<const unsigned char*>(bytes.data()) + sizeof h;
  unsigned char sha[32];
  sha256_context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, payload, h.payload_size);
  sha256_final(&ctx, sha);
  // libyara trusts what it loads: only bytes this agent wrote reach it.
  if (std::memcmp(sha, h.payload_sha, sizeof sha) != 0) return nullptr;
  auto impl = std::make_unique<RuleSet::Impl>();
  impl->lib = yara_library();
  if (!impl->lib) return nullptr;
  MemStream ms{payload, static_cast<std::size_t>(h.payload_size), 0, nullptr};
  YR_STREAM stream{&ms, mem_read, nullptr};
  YR_RULES* rules = nullptr;
  if (yr_rules_load_stream(&stream, &rules) != ERROR_SUCCESS) return nullptr;
  impl->rules.reset(rules);
  std::memcpy(impl->key, key, 32);
  impl->rule_count = static_cast<int>(h.rule_count);
  impl->source_count = static_cast<int>(h.source_count);
  impl->failed_count = static_cast<int>(h.failed_count);
  impl->from_file = true;
  return impl;
}

// The compiled file's bytes for `impl`, or "" when libyara cannot save it.
std::string compiled_image(const RuleSet::Impl& impl) {
  std::string payload;
  MemStream ms{nullptr, 0, 0, &payload};
  YR_STREAM stream{&ms, nullptr, mem_write};
  if (yr_rules_save_stream(impl.rules.get(), &stream) != ERROR_SUCCESS) return "";
  RulesFileHeader h{};
  h.rule_count = static_cast<std::uint32_t>(impl.rule_count);
  h.source_count = static_cast<std::uint32_t>(impl.source_count);
  h.failed_count = static_cast<std::uint32_t>(impl.failed_count);
  std::memcpy(h.key, impl.key, sizeof h.key);
  h.payload_size = payload.size();
  sha256_context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, payload.data(), payload.size());
  sha256_final(&ctx, h.payload_sha);
  rules_seal_header(&h);
  std::string image(reinterpret_cast<const char*>(&h), sizeof h);
  image += payload;
  return image;
}

std::shared_ptr<const RuleSet> share(std::unique_ptr<RuleSet::Impl> impl) {
  if (!impl) return nullptr;
  return std::make_shared<const RuleSet>(std::move(impl));
}

std::mutex g_currentMutex;
std::shared_ptr<const RuleSet> g_current;  // guarded by g_currentMutex

}  // namespace

bool rules_source_name(std::string_view name) {
  if (name.empty() || name[0] == '.') return false;
  return (name.size() > 4 && name.ends_with(".yar")) || (name.size() > 5 && name.ends_with(".yara"));
}

void rules_set_timeout(int seconds) { g_timeoutSeconds = std::max(seconds, 1); }

std::shared_ptr<const RuleSet> rules_compile(const std::vector<RuleSource>& sources,
                                             std::vector<std::string>* errors) {
  unsigned char key[32];
  rules_key(sources, key);
  return share(compile(sources, key, errors));
}

std::shared_ptr<const RuleSet> rules_open(const char* dir, const RulesOpenOptions& options) {
  Fd dirfd(::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd) return nullptr;
  std::vector<RuleSource> sources;
  const Fd published = open_published(dirfd.get());
  if (!read_sources(dirfd.get(), published.get(), false, sources) || sources.empty()) return nullptr;
  unsigned char key[32];
  rules_key(sources, key);
  {
    Fd compiled(::openat(dirfd.get(), RULES_COMPILED_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (compiled) {
      if (auto impl = load_compiled(compiled.get(), key)) return share(std::move(impl));
    }
  }
  const std::string target = std::string(dir) + "/" + RULES_COMPILED_NAME;
  const Fd lock = lock_file((target + ".lock").c_str(), options.lock_wait_ms);
  if (lock) {
    // Another process may have built it while this one waited.
    Fd compiled(::openat(dirfd.get(), RULES_COMPILED_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (compiled) {
      if (auto impl = load_compiled(compiled.get(), key)) return share(std::move(impl));
    }
  }
  std::unique_ptr<RuleSet::Impl> impl = compile(sources, key);
  if (!impl) return nullptr;
  if (lock) {
    // The sources were read once, before the key was taken, and compiled
    // from those very bytes: the file names what it holds, whatever
    // changed in the directory meanwhile.
    const std::string image = compiled_image(*impl);
    TempFile tmp(target, 0644, true);
    if (!image.empty() && tmp && write_all(tmp.fd(), image.data(), image.size()) == 0) {
      const int rc = tmp.commit();
      if (rc != 0) log_msg(LOG_LEVEL_WARN, "rules: cannot save %s: %s", target.c_str(), std::strerror(-rc));
    }
  }
  log_msg(LOG_LEVEL_INFO, "rules: %d rules compiled from %d files (%d left out)", impl->rule_count,
          impl->source_count, impl->failed_count);
  return share(std::move(impl));
}

std::shared_ptr<const RuleSet> rules_current() {
  std::lock_guard lock(g_currentMutex);
  return g_current;
}

void rules_install(std::shared_ptr<const RuleSet> rules) {
  std::unique_lock lock(g_currentMutex);
  std::swap(g_current, rules);
  lock.unlock();
  // The previous set, if this held its last reference, goes here.
}

std::string rules_dir() { return agent_paths().data + "/" + RULES_DIR_NAME; }

void rules_reload() { rules_install(rules_open(rules_dir().c_str())); }

namespace {

// The rule files in the directory open as `dirfd` (which it takes), counted
// by name only: --status shows the figure, and must cost little more than
// --version.
int count_sources(Fd dirfd) {
  UniqueDir d(dirfd ? ::fdopendir(dirfd.get()) : nullptr);
  if (!d) return 0;
  dirfd.release();
  int n = 0;
  while (dirent* de = ::readdir(d.get())) {
    if (is_rule_file(de->d_name)) ++n;
  }
  return n;
}

}  // namespace

int rules_source_files(const char* dir) {
  Fd dirfd(::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd) return 0;
  Fd published = open_published(dirfd.get());
  return count_sources(std::move(dirfd)) + count_sources(std::move(published));
}

std::shared_ptr<const RuleSet> rules_publish_candidate(const char* dir, const char* candidate,
                                                       std::vector<std::string>* errors) {
  Fd dirfd(::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const Fd fresh = dirfd ? open_published(dirfd.get(), candidate) : Fd();
  if (!fresh) {
    errors->push_back(std::string("cannot open ") + dir + "/" + candidate + ": " + std::strerror(errno));
    return nullptr;
  }
  // Held until the set is in place: a process that finds the compiled file
  // stale meanwhile waits, and then finds it current.
  const std::string target = std::string(dir) + "/" + RULES_COMPILED_NAME;
  const Fd lock = lock_file((target + ".lock").c_str(), 120000);
  std::vector<RuleSource> sources;
  if (!read_sources(dirfd.get(), fresh.get(), true, sources)) {
    errors->push_back(std::string("cannot list ") + dir);
    return nullptr;
  }
  unsigned char key[32];
  rules_key(sources, key);
  std::unique_ptr<RuleSet::Impl> impl = compile(sources, key, errors);
  if (!impl) {
    if (errors->empty()) errors->push_back("no rules compiled");
    return nullptr;
  }
  const std::string image = compiled_image(*impl);
  TempFile tmp(target, 0644, true);
  if (image.empty() || !tmp || write_all(tmp.fd(), image.data(), image.size()) != 0 || tmp.commit() != 0) {
    // Not fatal: the first process that loads the set builds it again.
    log_msg(LOG_LEVEL_WARN, "rules: cannot save %s", target.c_str());
  }
  int rc = ::renameat2(dirfd.get(), candidate, dirfd.get(), RULES_PUBLISHED_NAME, RENAME_EXCHANGE);
  if (rc != 0 && errno == ENOENT) {
    // The first published set.
    rc = ::renameat2(dirfd.get(), candidate, dirfd.get(), RULES_PUBLISHED_NAME, RENAME_NOREPLACE);
  }
  if (rc != 0) {
    errors->push_back(std::string("cannot put the rules in place in ") + dir + ": " + std::strerror(errno));
    return nullptr;
  }
  const int synced = fsync_dir(dirfd.get());
  if (synced != 0) log_msg(LOG_LEVEL_WARN, "rules: cannot flush %s: %s", dir, std::strerror(-synced));
  log_msg(LOG_LEVEL_INFO, "rules: %d rules compiled from %d files (%d left out)", impl->rule_count,
          impl->source_count, impl->failed_count);
  return share(std::move(impl));
}

// ---------------------------------------------------------------------------
// Scanning

namespace {

struct ScannerDeleter {
  void operator()(YR_SCANNER* s) const noexcept { yr_scanner_destroy(s); }
};

// The scanner of one thread for one rule set, kept between files. It holds
// the rule set (when shared) and the library, so that both outlive it
// (members go in reverse order: the scanner first).
struct ThreadScanner {
  std::uint64_t set_id = 0;
  std::shared_ptr<YaraLibrary> lib;
  std::shared_ptr<const RuleSet> rules;
  std::unique_ptr<YR_SCANNER, ScannerDeleter> scanner;
};

thread_local ThreadScanner t_scanner;
std::atomic<bool> g_timeoutLogged{false};

struct MatchState {
  RuleMatch* out;
  bool matched = false;
};

int on_scan_message(YR_SCAN_CONTEXT*, int message, void* data, void* user) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  const auto* rule = static_cast<const YR_RULE*>(data);
  if (RULE_IS_PRIVATE(rule)) return CALLBACK_CONTINUE;
  auto* st = static_cast<MatchState*>(user);
  RuleMatch& m = *st->out;
  std::snprintf(m.threat, sizeof m.threat, "Rule.%s.%s", rule->ns->name, rule->identifier);
  m.author[0] = '\0';
  m.quarantine = false;
  const YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    if (meta->type != META_TYPE_STRING || meta->string == nullptr) continue;
    if (std::strcmp(meta->identifier, "author") == 0 && m.author[0] == '\0') {
      std::snprintf(m.author, sizeof m.author, "%s", meta->string);
    } else if (std::strcmp(meta->identifier, "action") == 0 && std::strcmp(meta->string, "quarantine") == 0) {
      m.quarantine = true;
    }
  }
  st->matched = true;
  return CALLBACK_ABORT;  // the first match decides
}

YR_SCANNER* thread_scanner(const RuleSet& rules) {
  const RuleSet::Impl& impl = rules.impl();
  if (t_scanner.scanner && t_scanner.set_id == impl.id) return t_scanner.scanner.get();
  t_scanner.scanner.reset();
  t_scanner.rules.reset();
  YR_SCANNER* s = nullptr;
  if (yr_scanner_create(impl.rules.get(), &s) != ERROR_SUCCESS) return nullptr;
  t_scanner.scanner.reset(s);
  t_scanner.lib = impl.lib;
  t_scanner.rules = rules.weak_from_this().lock();
  t_scanner.set_id = impl.id;
  yr_scanner_set_flags(s, SCAN_FLAGS_FAST_MODE | SCAN_FLAGS_REPORT_RULES_MATCHING);
  return s;
}

}  // namespace

bool rules_scan_mem(const RuleSet& rules, const unsigned char* data, std::size_t len, const RuleExternals& ext,
                    RuleMatch* out) {
  out->incomplete = false;
  YR_SCANNER* s = thread_scanner(rules);
  if (s == nullptr) {
    out->incomplete = true;
    return false;
  }
  const char* values[] = {ext.filename, ext.filepath, ext.extension, ext.filetype, ext.owner};
  for (std::size_t i = 0; i < std::size(kExternals); ++i) {
    yr_scanner_define_string_variable(s, kExternals[i], values[i] != nullptr ? values[i] : "");
  }
  MatchState state{out};
  yr_scanner_set_timeout(s, g_timeoutSeconds.load(std::memory_order_relaxed));
  yr_scanner_set_callback(s, on_scan_message, &state);
  const int rc = yr_scanner_scan_mem(s, data, len);
  if (rc != ERROR_SUCCESS && !state.matched) out->incomplete = true;
  if (rc == ERROR_SCAN_TIMEOUT && !g_timeoutLogged.exchange(true)) {
    log_msg(LOG_LEVEL_WARN, "rules: a file took longer than %d s and was given up by the rules (%s)",
            g_timeoutSeconds.load(), ext.filepath != nullptr ? ext.filepath : "");
  }
  return state.matched;
}

const char* rules_filetype(const unsigned char* head, std::size_t len) {
  auto starts = [&](const char* magic, std::size_t n) { return len >= n && std::memcmp(head, magic, n) == 0; };
  if (starts("\x7f" "ELF", 4)) return "ELF";
  if (starts("MZ", 2)) return "EXE";
  if (starts("PK\x03\x04", 4)) return "ZIP";
  if (starts("%PDF", 4)) return "PDF";
  if (starts("#!", 2)) return "SCRIPT";
  return "";
}
