// The signature database: the built-in EICAR entry plus g_sigFile.
#pragma once

inline constexpr char EICAR_SHA256[] =
    "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

extern int g_sigCount;  // entries added, duplicates included

// Adds one entry (64 hex characters, name cut to 127). The entry added last
// wins when digests repeat.
void sig_add(const char* hex, const char* name);
// Adds the entries of the signature file; a missing file adds nothing.
void sig_load_file();
// Adds the built-in EICAR entry, then the file's entries.
void sig_init();
// Empties the database, then sig_init().
void sig_reload();
// Writes the three default lines when no signature file exists.
void sig_write_default();
// Threat name for a binary digest, or nullptr. Valid until the next reload.
const char* sig_lookup(const unsigned char digest[32]);
