// The quarantine list as the command line shows it: a table for people and
// a JSON array for scripts, both of quarantine_entries() (quarantine/store.h);
// and the same array sent to the management server when it has changed.
#pragma once

#include <cstddef>
#include <string>

// Entries one report to the server holds at most, the latest ones, within
// QUARANTINE_REPORT_BYTES of JSON (a report is one spool record).
inline constexpr std::size_t QUARANTINE_REPORT_MAX = 100;
inline constexpr std::size_t QUARANTINE_REPORT_BYTES = 48 * 1024;

// Prints the header and one line per entry, values as written (escaped, so
// one entry is one line); "quarantine is empty" when there is no store yet.
// False, after saying on standard error which directory could not be read
// and why, when the store cannot be read.
bool quarantine_print_list();

// The entries as a JSON array, each value decoded from the metadata to the
// bytes it stands for; null for a value the metadata lacks. "[]" when the
// store cannot be read.
std::string quarantine_list_json();

// Puts the list (its latest entries, as above) into the report spool for
// the server when it differs from the one sent last (by its digest, kept
// as "quarantine_sent" in the configuration, with the install id: a new
// identity sends it again). Nothing while the agent is not enrolled, nor
// an empty list before any other was sent.
void quarantine_report_if_changed();
