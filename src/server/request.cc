#include "server/request.h"

#include <charconv>
#include <cstring>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "cloud/json.h"
#include "core/utf8.h"

namespace {

constexpr std::size_t kMaxMembers = 64;
constexpr int kMaxNesting = 8;
// Unknown members kept with a record.
constexpr std::size_t kMaxExtraMembers = 16;
constexpr std::size_t kMaxExtraKey = 64;
constexpr std::size_t kMaxExtraText = 256;

// Limits of the members the agent sends; its own buffers are smaller still.
constexpr std::size_t kMaxInstallId = 63;
constexpr std::size_t kMaxToken = 127;
// A host name is at most 255 bytes; like a path, one that is not UTF-8
// comes as text with U+FFFD beside "hostname_b64".
constexpr std::size_t kMaxHostname = 3 * 255;
constexpr std::size_t kMaxShort = 64;  // version, platform, action, update_state, protection
constexpr std::size_t kMaxReason = 256;  // why a host is not protected
constexpr std::size_t kMaxStamp = 63;  // last_quick, last_full
constexpr std::size_t kMaxThreat = 255;
// A path is at most 4,095 bytes; one that is not UTF-8 comes as text with
// U+FFFD (three bytes) for each ill-formed byte, beside "path_b64", its
// bytes in base64.
constexpr std::size_t kMaxPath = 3 * 4096;
constexpr std::size_t kMaxBase64Text = (4096 + 2) / 3 * 4;

class Parser {
 public:
  explicit Parser(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool object(std::vector<JsonMember>* out, std::string* why) {
    ws();
    if (!eat('{')) return fail(why, "not a JSON object");
    ws();
    if (eat('}')) return finish(why);
    for (;;) {
      JsonMember m;
      ws();
      if (!peek('"') || !string(&m.key)) return fail(why, "bad member name");
      m.key = utf8_clean(m.key);
      for (const JsonMember& seen : *out) {
        if (seen.key == m.key) return fail(why, "member \"" + printable(m.key) + "\" given twice");
      }
      ws();
      if (!eat(':')) return fail(why, "missing ':'");
      ws();
      if (!value(&m, 0)) return fail(why, "bad value of \"" + printable(m.key) + "\"");
      out->push_back(std::move(m));
      if (out->size() > kMaxMembers) return fail(why, "too many members");
      ws();
      if (eat(',')) continue;
      if (eat('}')) return finish(why);
      return fail(why, "missing ',' or '}'");
    }
  }

 private:
  static std::string printable(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, 64)) out += (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') ? '?' : c;
    return out;
  }
  bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
  }
  bool finish(std::string* why) {
    ws();
    return p_ == end_ || fail(why, "text after the object");
  }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool peek(char c) const { return p_ < end_ && *p_ == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  bool literal(const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // A string at '"'; bytes from 0x20 up are taken as they are, escapes are
  // decoded. A NUL, raw or escaped, is refused: no text we keep holds one.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
      if (!json_decode_escape(rest, out)) return false;
      p_ = rest.data();
    }
    return false;
  }

  bool number(JsonMember* m) {
    const char* start = p_;
    eat('-');
    if (eat('0')) {
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool integral = true;
    if (eat('.')) {
      integral = false;
      if (!(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (peek('e') || peek('E')) {
      integral = false;
      ++p_;
      if (!eat('+')) eat('-');
      if (!(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    m->text.assign(start, p_);
    m->type = JsonMember::Type::number;
    if (integral) {
      // An integer beyond 64 bits is read as the nearest that fits: the
      // members that take it cap it further.
      auto [ptr, ec] = std::from_chars(start, p_, m->integer);
      if (ec == std::errc::result_out_of_range) m->integer = *start == '-' ? INT64_MIN : INT64_MAX;
      if ((ec == std::errc() || ec == std::errc::result_out_of_range) && ptr == p_)
        m->type = JsonMember::Type::integer;
    }
    return true;
  }

  // An array or object, checked but not kept apart: its raw text.
  bool nested(JsonMember* m, int depth) {
    if (depth >= kMaxNesting) return false;
    const char* start = p_;
    const char close = *p_ == '{' ? '}' : ']';
    const bool obj = close == '}';
    ++p_;
    ws();
    if (!eat(close)) {
      for (;;) {
        ws();
        if (obj) {
          std::string key;
          if (!peek('"') || !string(&key)) return false;
          ws();
          if (!eat(':')) return false;
          ws();
        }
        JsonMember inner;
        if (!value(&inner, depth + 1)) return false;
        ws();
        if (eat(',')) continue;
        if (eat(close)) break;
        return false;
      }
    }
    m->type = JsonMember::Type::nested;
    m->text.assign(start, p_);
    return true;
  }

  bool value(JsonMember* m, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': m->type = JsonMember::Type::string; return string(&m->text);
      case 't': m->type = JsonMember::Type::boolean; m->text = "true"; return literal("true");
      case 'f': m->type = JsonMember::Type::boolean; m->text = "false"; return literal("false");
      case 'n': m->type = JsonMember::Type::null; return literal("null");
      case '{':
      case '[': return nested(m, depth);
      default: return number(m);
    }
  }

  const char* p_;
  const char* end_;
};

// The members of one body, read by name; the first refusal is kept.
class Members {
 public:
  Members(std::vector<JsonMember> members, std::string* why) : m_(std::move(members)), why_(why) {}

  bool ok() const { return ok_; }

  // A string member as UTF-8 text (each ill-formed part becomes U+FFFD) of
  // at most `max` bytes (`min` at least).
  void text(const char* key, std::string* out, std::size_t max, bool required, std::size_t min = 0) {
    const JsonMember* m = take(key, required);
    if (m == nullptr) return;
    if (m->type != JsonMember::Type::string) return refuse(std::string(key) + " is not a string");
    std::string text = utf8_clean(m->text);
    if (text.size() > max) return refuse(std::string(key) + " is too long");
    if (text.size() < min) return refuse(std::string(key) + " is empty");
    *out = std::move(text);
  }
  // The same for a member the record keeps only when it is sent.
  void text(const char* key, std::optional<std::string>* out, std::size_t max) {
    std::string value;
    if (present(key)) {
      text(key, &value, max, false);
      *out = std::move(value);
    }
  }

  // An array or object member's raw text.
  void nested(const char* key, std::string* out, bool required) {
    const JsonMember* m = take(key, required);
    if (m == nullptr) return;
    if (m->type != JsonMember::Type::nested) return refuse(std::string(key) + " is not an array");
    *out = m->text;
  }

  // An integer member from `min` up, capped at kMaxCounter.
  void integer(const char* key, std::int64_t* out, std::int64_t min) {
    const JsonMember* m = take(key, false);
    if (m == nullptr) return;
    if (m->type != JsonMember::Type::integer) return refuse(std::string(key) + " is not an integer");
    if (m->integer < min) return refuse(std::string(key) + " is out of range");
    *out = m->integer < kMaxCounter ? m->integer : kMaxCounter;
  }

  // The members not taken, as a JSON object ("" when none is kept).
  std::string extra() const {
    nlohmann::json obj = nlohmann::json::object();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_.size() && kept < kMaxExtraMembers; ++i) {
      const JsonMember& m = m_[i];
      if (taken_.size() > i && taken_[i]) continue;
      if (m.key.empty() || m.key.size() > kMaxExtraKey) continue;
      switch (m.type) {
        case JsonMember::Type::string:
          if (m.text.size() > (m.key.ends_with("_b64") ? kMaxBase64Text : kMaxExtraText)) continue;
          obj[m.key] = utf8_clean(m.text);
          break;
        case JsonMember::Type::integer: obj[m.key] = m.integer; break;
        case JsonMember::Type::boolean: obj[m.key] = m.text == "true"; break;
        default: continue;
      }
      ++kept;
    }
    if (obj.empty()) return "";
    return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  bool present(const char* key) const {
    for (const JsonMember& m : m_) {
      if (m.key == key) return m.type != JsonMember::Type::null;
    }
    return false;
  }
  const JsonMember* take(const char* key, bool required) {
    taken_.resize(m_.size(), false);
    for (std::size_t i = 0; i < m_.size(); ++i) {
      if (m_[i].key == key) {
        taken_[i] = true;
        if (m_[i].type == JsonMember::Type::null && !required) return nullptr;
        return &m_[i];
      }
    }
    if (required) refuse(std::string(key) + " is missing");
    return nullptr;
  }
  void refuse(const std::string& reason) {
    if (ok_ && why_) *why_ = reason;
    ok_ = false;
  }

  std::vector<JsonMember> m_;
  std::vector<bool> taken_;
  std::string* why_;
  bool ok_ = true;
};

std::optional<Members> members_of(std::string_view body, std::string* why) {
  if (body.size() > kMaxBodyBytes) {
    if (why) *why = "body too large";
    return std::nullopt;
  }
  std::vector<JsonMember> m;
  if (!Parser(body).object(&m, why)) return std::nullopt;
  return Members(std::move(m), why);
}

void identity(Members& m, AgentIdentity* id) {
  m.text("install_id", &id->install_id, kMaxInstallId, true, 1);
  m.text("token", &id->token, kMaxToken, true, 1);
}

bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

bool parse_flat_object(std::string_view body, std::vector<JsonMember>* out, std::string* why) {
  out->clear();
  return Parser(body).object(out, why);
}

std::optional<RegisterRequest> parse_register(std::string_view body, std::string* why) {
  std::optional<Members> m = members_of(body, why);
  if (!m) return std::nullopt;
  RegisterRequest r;
  m->text("hostname", &r.hostname, kMaxHostname, true);
  m->text("version", &r.version, kMaxShort, false);
  m->text("platform", &r.platform, kMaxShort, false);
  if (!m->ok()) return std::nullopt;
  return r;
}

std::optional<HeartbeatRequest> parse_heartbeat(std::string_view body, std::string* why) {
  std::optional<Members> m = members_of(body, why);
  if (!m) return std::nullopt;
  HeartbeatRequest r;
  HostState& s = r.state;
  identity(*m, &r.id);
  m->text("hostname", &s.hostname, kMaxHostname);
  m->text("version", &s.version, kMaxShort);
  m->text("platform", &s.platform, kMaxShort);
  m->integer("sigs_version", &s.sigs_version, INT64_MIN);
  m->integer("rules_version", &s.rules_version, INT64_MIN);
  m->integer("scanned", &s.scanned, 0);
  m->integer("detected", &s.detected, 0);
  m->text("last_quick", &s.last_quick, kMaxStamp, false);
  m->text("last_full", &s.last_full, kMaxStamp, false);
  m->integer("reports_dropped", &s.reports_dropped, 0);
  m->text("update_state", &s.update_state, kMaxShort, false);
  m->text("protection", &s.protection, kMaxShort, false);
  m->text("protection_reason", &s.protection_reason, kMaxReason, false);
  m->text("policy_version", &r.policy_version, kMaxShort, false);
  m->text("realtime_mode", &s.realtime_mode, kMaxShort, false);
  m->integer("blocked", &s.blocked, 0);
  m->integer("allowed_on_timeout", &s.allowed_on_timeout, 0);
  m->integer("cached_decisions", &s.cached_decisions, 0);
  if (!m->ok()) return std::nullopt;
  // A mode this server does not know (a later agent's) is kept as not said.
  if (s.realtime_mode != "block" && s.realtime_mode != "notify") s.realtime_mode.clear();
  s.extra = m->extra();
  return r;
}

std::optional<DetectionRequest> parse_detection(std::string_view body, std::string* why) {
  std::optional<Members> m = members_of(body, why);
  if (!m) return std::nullopt;
  DetectionRequest r;
  Detection& d = r.detection;
  identity(*m, &r.id);
  m->text("threat", &d.threat, kMaxThreat, true, 1);
  m->text("path", &d.path, kMaxPath, true, 1);
  m->text("sha256", &d.sha256, 64, false);
  m->text("action", &d.action, kMaxShort, false);
  if (m->ok() && !d.sha256.empty() && !is_hex_digest(d.sha256)) {
    if (why) *why = "sha256 is not a SHA-256 digest";
    return std::nullopt;
  }
  if (!m->ok()) return std::nullopt;
  d.extra = m->extra();
  return r;
}

std::optional<CommandResultRequest> parse_command_result(std::string_view body, std::string* why) {
  std::optional<Members> m = members_of(body, why);
  if (!m) return std::nullopt;
  CommandResultRequest r;
  identity(*m, &r.id);
  m->integer("command_id", &r.command_id, 1);
  m->text("state", &r.state, kMaxShort, true, 1);
  m->text("output", &r.output, kMaxCommandOutput, false);
  m->integer("finished_at", &r.finished_at, 0);
  if (!m->ok()) return std::nullopt;
  if (r.command_id == 0) {
    if (why) *why = "command_id is missing";
    return std::nullopt;
  }
  if (r.state != "done" && r.state != "failed" && r.state != "refused" && r.state != "expired") {
    if (why) *why = "state is not done, failed, refused or expired";
    return std::nullopt;
  }
  return r;
}

std::optional<QuarantineReportRequest> parse_quarantine_report(std::string_view body, std::string* why) {
  std::optional<Members> m = members_of(body, why);
  if (!m) return std::nullopt;
  QuarantineReportRequest r;
  identity(*m, &r.id);
  std::string list;
  m->nested("quarantine", &list, true);
  if (!m->ok()) return std::nullopt;
  auto refuse = [&](const std::string& reason) -> std::optional<QuarantineReportRequest> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // Its entries are flat objects, read by the same strict reader.
  std::string_view rest = list;
  if (rest.empty() || rest.front() != '[') return refuse("quarantine is not an array");
  rest.remove_prefix(1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n' || rest.front() == '\t' || rest.front() == '\r'))
    rest.remove_prefix(1);
  while (!rest.empty() && rest.front() != ']') {
    if (r.entries.size() == kMaxQuarantineEntries) return refuse("too many quarantine entries");
    // One object: the nested text was checked already, so it ends at the
    // first '}' outside a string.
    std::size_t end = 0;
    bool in_string = false;
    for (; end < rest.size(); ++end) {
      const char c = rest[end];
      if (in_string && c == '\\') ++end;
      else if (c == '"') in_string = !in_string;
      else if (!in_string && c == '}') break;
    }
    if (end >= rest.size() || rest.front() != '{') return refuse("a quarantine entry is not an object");
    std::optional<Members> e = members_of(rest.substr(0, end + 1), why);
    if (!e) return std::nullopt;
    QuarantineEntry q;
    e->text("id", &q.entry_id, 20, true, 1);
    e->text("date", &q.quarantined_at, kMaxShort, false);
    e->text("threat", &q.threat, kMaxThreat, false);
    e->text("original_path", &q.path, kMaxPath, false);
    e->text("sha256", &q.sha256, 64, false);
    std::int64_t size = -1;
    e->integer("size", &size, 0);
    q.size = size;
    if (!e->ok()) return std::nullopt;
    if (q.entry_id.find_first_not_of("0123456789") != std::string::npos)
      return refuse("a quarantine id is not a number");
    if (!q.sha256.empty() && !is_hex_digest(q.sha256)) return refuse("sha256 is not a SHA-256 digest");
    r.entries.push_back(std::move(q));
    rest.remove_prefix(end + 1);
    while (!rest.empty() && (rest.front() == ',' || rest.front() == ' ' || rest.front() == '\n' ||
                             rest.front() == '\t' || rest.front() == '\r'))
      rest.remove_prefix(1);
  }
  return r;
}
