// Console passwords, kept as Argon2id strings (libsodium's crypto_pwhash,
// its interactive limits: 2 passes over 64 MiB) that carry their own salt
// and parameters.
#pragma once

#include <string>
#include <string_view>

inline constexpr std::size_t kMinPasswordLength = 10;
inline constexpr std::size_t kMaxPasswordLength = 1024;

// The Argon2id string of `password`; "" when the library cannot (no memory).
std::string password_hash(std::string_view password);
// True when `password` matches `stored`. An empty `stored` matches nothing
// but costs the same time, so that an unknown user name cannot be told
// from a wrong password by the time taken.
bool password_matches(std::string_view password, const std::string& stored);
