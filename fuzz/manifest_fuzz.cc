// Reads hostile update manifests: every member, the download URLs formed from
// them and the engine version comparison.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/update_manifest.h"

namespace {

void check_text(const char* buf, std::size_t size) {
  if (std::memchr(buf, '\0', size) == nullptr) std::abort();  // always terminated
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the reply is read as a NUL-terminated text

  UpdateManifest m = update_read_manifest(text.c_str());
  if (m.invalid != nullptr && std::strcmp(m.invalid, "sigs_version") != 0 && std::strcmp(m.invalid, "version") != 0 &&
      std::strcmp(m.invalid, "rules_version") != 0)
    std::abort();
  check_text(m.sigs_url, sizeof m.sigs_url);
  check_text(m.sigs_sha256, sizeof m.sigs_sha256);
  check_text(m.version, sizeof m.version);
  check_text(m.exe_url, sizeof m.exe_url);
  check_text(m.exe_sha256, sizeof m.exe_sha256);
  check_text(m.rules_url, sizeof m.rules_url);
  check_text(m.rules_sha256, sizeof m.rules_sha256);
  // The members only a signed manifest must hold: present and in range, or
  // a fault that names one.
  SignedMembers sm = update_read_signed(text.c_str(), m);
  check_text(sm.platform, sizeof sm.platform);
  if (sm.fault == nullptr && (sm.serial < 0 || sm.expires < 0 || (m.sigs_url[0] != '\0' && sm.sigs_size < 0) ||
                              (m.exe_url[0] != '\0' && sm.exe_size < 0) ||
                              (m.rules_url[0] != '\0' && sm.rules_size < 0)))
    std::abort();

  // Exact-size heap buffer so the sanitizer sees any write past the end.
  const std::size_t url_size = 1024;
  char* url = static_cast<char*>(std::malloc(url_size));
  update_download_url("https://updates.example/agent", m.sigs_url, url, url_size);
  check_text(url, url_size);
  update_download_url("https://updates.example/agent", m.exe_url, url, url_size);
  check_text(url, url_size);
  std::free(url);

  // The comparison is a total order over what the texts read as.
  int a = update_version_cmp(m.version, "1.14.0");
  int b = update_version_cmp("1.14.0", m.version);
  if ((a > 0) != (b < 0) || (a == 0) != (b == 0)) std::abort();
  if (update_version_cmp(text.c_str(), text.c_str()) != 0) std::abort();
  (void)update_parse_version(text.c_str());
  (void)update_digest_matches(m.sigs_sha256, m.exe_sha256);
  return 0;
}
