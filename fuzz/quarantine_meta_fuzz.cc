// Feeds arbitrary bytes to the ".meta" reader and checks the escaping that
// keeps every value on one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarantine/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  QuarantineMeta m = quarantine_meta_parse(text);
  for (const auto* v : {&m.original_path, &m.date, &m.threat, &m.size, &m.sha256, &m.mode, &m.uid, &m.gid, &m.atime,
                        &m.mtime}) {
    if (!*v) continue;
    if ((*v)->find_first_of("\r\n") != std::string::npos) std::abort();
    std::string decoded = quarantine_meta_decode(**v);
    if (decoded.size() > (*v)->size()) std::abort();
  }
  // Any bytes written through the escaping come back unchanged, on one line.
  std::string written = quarantine_meta_escape(text);
  if (written.find_first_of("\r\n") != std::string::npos) std::abort();
  if (quarantine_meta_decode(written) != text) std::abort();
  QuarantineMeta back = quarantine_meta_parse("original_path=" + written + "\n");
  if (!back.original_path || *back.original_path != written) std::abort();
  return 0;
}
