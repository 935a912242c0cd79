// The server's clock, one for every part of it: Unix seconds now.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

inline std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

// `t` (Unix seconds) in UTC as strftime's `format` writes it.
inline std::string utc_format(std::int64_t t, const char* format) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}
