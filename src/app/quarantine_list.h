// The quarantine list as the command line shows it: a table for people and
// a JSON array for scripts, both of quarantine_entries() (quarantine/store.h).
#pragma once

#include <string>

// Prints the header and one line per entry, values as written (escaped, so
// one entry is one line); "quarantine is empty" when there is no store yet.
// False, after saying on standard error which directory could not be read
// and why, when the store cannot be read.
bool quarantine_print_list();

// The entries as a JSON array, each value decoded from the metadata to the
// bytes it stands for; null for a value the metadata lacks. "[]" when the
// store cannot be read.
std::string quarantine_list_json();
