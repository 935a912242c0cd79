/*
 * Hashes and checks console passwords with libsodium's Argon2id, initialising the library once on
 * first use. A lookup for an unknown user still verifies against a decoy hash, so both paths cost
 * one Argon2id verification.
 */
#include "server/password.h"

#include <sodium.h>

#include <mutex>

namespace {

bool ready() {
  static std::once_flag once;
  static bool ok = false;
  // call_once makes concurrent first callers run sodium_init a single time; a failure is kept, so
  // every later hash or check fails too.
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  return ok;
}

// A hash nobody's password has, checked when a user is unknown.
const std::string& decoy() {
  // Built on the first check of an unknown user, using the same interactive limits as real hashes.
  static const std::string d = password_hash("decoy password, never a user's");
  return d;
}

}  // namespace

std::string password_hash(std::string_view password) {
  if (!ready()) return "";
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return "";
  return out;
}

bool password_matches(std::string_view password, const std::string& stored) {
  if (!ready()) return false;
  const std::string& against = stored.empty() ? decoy() : stored;
  const bool match = crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0;
  // The decoy can verify but never counts: an empty stored hash always yields false.
  return match && !stored.empty();
}
