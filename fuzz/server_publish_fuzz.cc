// The management server's publishing checks on hostile input: signature
// files as the agent's loader reads them, engine version texts, and the
// manifest the server writes, which the agent must read back exactly (the
// members signed agents require included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/update_manifest.h"
#include "server/publish.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t entries = 0;
  std::string why;
  if (check_signatures(text, &entries, &why) && entries == 0) std::abort();

  if (check_engine_version(text, &why)) {
    // A version the server takes is one the agent reads back whole.
    const std::string v(text);
    if (update_version_cmp(v.c_str(), v.c_str()) != 0) std::abort();
    if (update_version_cmp((v + "1").c_str(), v.c_str()) <= 0) std::abort();
  }

  // The manifest round trip, with the input as the values.
  const std::string value(text.substr(0, 100));
  Published p;
  p.sigs_version = static_cast<std::int64_t>(size) * 7919;
  p.sigs_url = "/updates/" + value;
  p.sigs_sha256 = std::string(64, 'a');
  p.version = "1.2.3";
  p.exe_url = "/updates/x.tar.gz";
  p.exe_sha256 = std::string(64, 'b');
  p.platform = "linux";
  p.serial = static_cast<std::int64_t>(size) * 104729 + 1;
  p.issued = p.serial;
  p.expires = p.serial + 86400;
  p.sigs_size = static_cast<std::int64_t>(size) + 1;
  p.exe_size = static_cast<std::int64_t>(size) * 3 + 1;
  const std::string manifest = manifest_text(p);
  const UpdateManifest m = update_read_manifest(manifest.c_str());
  if (m.sigs_version != p.sigs_version || std::string(m.version) != p.version ||
      std::string(m.exe_url) != p.exe_url || std::string(m.exe_sha256) != p.exe_sha256)
    std::abort();
  // And the members a signed agent requires.
  const SignedMembers sm = update_read_signed(manifest.c_str(), m);
  if (sm.fault != nullptr || std::string(sm.platform) != p.platform || sm.serial != p.serial ||
      sm.expires != p.expires || sm.sigs_size != p.sigs_size || sm.exe_size != p.exe_size)
    std::abort();
  return 0;
}
