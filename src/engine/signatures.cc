#include "engine/signatures.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <deque>

#include "core/agent.h"
#include "core/fileutil.h"

int g_sigCount = 0;

namespace {

constexpr std::size_t kNameMax = 127;

struct DigestHash {
  std::size_t operator()(const std::string& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // digests are uniformly random already
    return h;
  }
};

// Binary digest -> index into g_names of the entry added last for it.
std::unordered_map<std::string, std::size_t, DigestHash> g_index;
std::deque<std::string> g_names;  // every name added, duplicates included; never moved

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void handle_line(char* line) {
  line[std::strcspn(line, "\r\n")] = '\0';
  std::size_t len = std::strlen(line);
  if (len < 66 || line[0] == '#') return;
  for (int i = 0; i < 64; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return;
  }
  const char* name = line + 64;
  name += std::strspn(name, "\t :=");
  char hex[65];
  std::memcpy(hex, line, 64);
  hex[64] = '\0';
  sig_add(hex, *name ? name : "Generic.Malware");
}

}  // namespace

void sig_add(const char* hex, const char* name) {
  if (std::strlen(hex) != 64) return;
  std::string digest(32, '\0');
  for (int i = 0; i < 32; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    digest[i] = static_cast<char>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
  }
  g_names.emplace_back(name, strnlen(name, kNameMax));
  g_index[digest] = g_names.size() - 1;
  ++g_sigCount;
}

void sig_load_file() {
  UniqueFile f(std::fopen(g_sigFile, "re"));
  if (!f) return;
  char line[512];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) handle_line(line);
}

void sig_init() {
  sig_add(EICAR_SHA256, "EICAR-Test-File");
  sig_load_file();
}

void sig_reload() {
  g_index.clear();
  g_names.clear();
  g_sigCount = 0;
  sig_init();
}

void sig_write_default() {
  if (UniqueFile f(std::fopen(g_sigFile, "re")); f) return;
  if (::access(g_sigFile, F_OK) == 0) return;  // there, just not readable: leave it
  UniqueFile out(std::fopen(g_sigFile, "wxe"));
  if (!out) return;
  std::fputs("# Halvern signature database\n"
             "# format: <sha256-hex> <threat name>   (one per line, # = comment)\n",
             out.get());
  std::fprintf(out.get(), "%s EICAR-Test-File\n", EICAR_SHA256);
}

const char* sig_lookup(const unsigned char digest[32]) {
  auto it = g_index.find(std::string(reinterpret_cast<const char*>(digest), 32));
  return it == g_index.end() ? nullptr : g_names[it->second].c_str();
}
