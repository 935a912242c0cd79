// Identities and secrets the server hands out, and how it keeps them: every
// value comes from OpenSSL's random generator, and the server keeps only the
// SHA-256 of a token or an enrolment secret, compared in constant time.
#pragma once

#include <string>
#include <string_view>

// 128 random bits as 32 lower-case hex digits (an install id).
std::string random_install_id();
// `bytes` random bytes as unpadded base64url (256 bits: 43 characters, a
// token; 128 bits: 22 characters, an enrolment secret). "" when the random
// generator fails.
std::string random_secret(std::size_t bytes);
// SHA-256 of `text` as 64 lower-case hex digits.
std::string secret_hash(std::string_view text);
// True when the hash of `presented` equals `stored_hash`, compared in time
// independent of where they differ.
bool secret_matches(std::string_view presented, std::string_view stored_hash);
