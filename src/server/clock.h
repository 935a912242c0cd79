// The server's clock, one for every part of it: Unix seconds now.
#pragma once

#include <cstdint>
#include <ctime>

inline std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }
