// The ruvuvaro-server command line: `serve` and the administration
// commands, each a thin layer that reads its options, calls the Store or
// the publisher, and prints the result (tables for people, --json for
// programs). Exit status 0 on success, 1 on failure, 2 on a usage error.
#pragma once

#include <string>
#include <vector>

inline constexpr char kServerVersion[] = "1.14.0";
inline constexpr char kDefaultDataDir[] = "/var/lib/ruvuvaro-server";

// Runs the command in `args` (without the program name).
int server_main(const std::vector<std::string>& args);
