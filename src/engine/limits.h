// How much of a file the engine reads: the bounds every reader of a file's
// content keeps to (the scanner, the package trust check).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint64_t SCAN_MAX_BYTES = 536870912;  // larger files are not scanned
inline constexpr std::size_t SCAN_HEAD_BYTES = 262144;      // content tests look no further
