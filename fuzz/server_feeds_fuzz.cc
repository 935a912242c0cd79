// Hash feeds turned into signature lines: the first byte picks the format,
// the rest is read line by line. Every line that comes out must read back,
// through the agent's own signature line parser, as the digest it was made
// from and the very name written; CSV field splitting never yields more
// fields than the line has commas, plus one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/signatures_internal.h"
#include "server/feeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FeedReader reader((data[0] & 1) != 0 ? FeedFormat::csv : FeedFormat::hsb);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out, why;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

    std::vector<std::string> fields;
    std::string w;
    if (csv_fields(line, &fields, &w)) {
      std::size_t commas = 0;
      for (char c : line) commas += c == ',';
      if (fields.size() > commas + 1) std::abort();
    }

    if (reader.read(line, &out, &why) != FeedReader::Line::signature) continue;
    SigLine parsed;
    if (!sig_parse_line(out, &parsed)) std::abort();
    if (parsed.hex != std::string_view(out).substr(0, 64)) std::abort();
    if (parsed.name != std::string_view(out).substr(65)) std::abort();
    for (char c : out) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
    }
  }
  std::string tail;
  reader.finish(&tail);
  return 0;
}
