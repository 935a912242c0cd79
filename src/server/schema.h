// The database schema, as the numbered steps that build it. Both engines
// run the same text (the Store turns its placeholders into each engine's
// words).
#pragma once

#include <span>

// A numbered schema step. The text is shared by both engines; "{id}" and
// "{int}" become each engine's own words for a generated key and a 64-bit
// integer column. Steps are never edited once released: a change is a new
// step.
struct Migration {
  int version;
  const char* name;
  const char* sql;
};

// Every step, in order of version.
std::span<const Migration> schema_migrations();
