// Moving an installation from one database to another (SQLite to
// PostgreSQL): every record, keys included, in one transaction on the
// target, which must be new (migrated, with nothing but the default group).
#pragma once

#include <cstdint>
#include <string>

struct CopyCounts {
  std::int64_t groups = 0, enrolments = 0, hosts = 0, detections = 0;
  std::int64_t users = 0, tokens = 0, audit = 0;  // the console's
  std::int64_t fleet_policy = 0;  // digests allowed and paths excluded
  // Rows with values the target would refuse (text that is not UTF-8,
  // counters out of range), copied cleaned.
  std::int64_t cleaned = 0;
};

// Copies from the database at `from_url` to the one at `to_url` (URLs as
// db_open takes them). Both are brought to this build's schema first. 0, or
// -1 with the reason in `why` and the target unchanged.
int copy_database(const std::string& from_url, const std::string& to_url, CopyCounts* counts, std::string* why);
