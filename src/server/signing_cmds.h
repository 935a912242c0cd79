// The commands that deal with the update signing key: `keygen`, `resign`,
// and the choice of key for the publishing commands. Each prints what it
// did, logs why it failed, and returns the exit status (0 or 1).
//
// The key is `--key FILE` when given (it may live off the server: a release
// machine signs, the server only serves), else "update-key.pem" in the data
// directory when that file is there; without either, publications go out
// unsigned.
//
// Threads: none of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/release.h"

// Where publications take their key from, and how long what they sign
// stays valid.
struct KeyChoice {
  std::string data_dir;
  std::string key_file;  // --key, "" when not given
  // --key as the command opened it before taking the data directory's
  // owner's identity (server/data_owner.h); read in place of `key_file`.
  const NamedFile* key = nullptr;
  std::int64_t validity_s = kDefaultValiditySeconds;
};

// The key a publication signs with: nullopt in `*out` when no key is
// configured. False with `why` when one is configured but cannot be used,
// so that a publication never goes out unsigned by mistake.
bool signer_for(const KeyChoice& c, std::optional<Signer>* out, std::string* why);

// keygen: a new private key at --key or the default path, never replacing
// one unless `force`; prints its public key line for the agents'
// update-keys file.
int keygen_command(const KeyChoice& c, bool force);

// resign: signs the published manifest again with a new serial and expiry.
int resign_command(const KeyChoice& c, const std::string& updates_dir);
