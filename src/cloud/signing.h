// Ed25519 signatures over update manifests: the texts that carry keys and
// signatures, verification for the agent and signing for whoever publishes.
//
// Formats (all ASCII, one line each, fields separated by one space):
//   key line        "ed25519 <key id> <base64 of the 32-byte public key>"
//   signature file  "ed25519 <key id> <base64 of the 64-byte signature>" and
//                   an optional final line feed; nothing else
//   private key     PEM "PRIVATE KEY" (PKCS#8) holding an Ed25519 key, as
//                   `openssl genpkey -algorithm ed25519` writes it
// The key id is the first 16 hexadecimal digits (lower case) of the SHA-256
// of the raw public key: derived, never chosen, so a key line whose id does
// not match its key is refused. Base64 is the standard alphabet with
// padding. The signature is PureEdDSA (RFC 8032) over the exact bytes of the
// manifest file: nothing is canonicalised.
//
// libcrypto (OpenSSL 3) is loaded on first use ("libcrypto.so.3"), as libcurl
// is by cloud/http.h: a process that never verifies pays nothing for it.
//
// Threads: every function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t SIGN_KEY_ID_LEN = 16;

struct SignPublicKey {
  std::string id;  // derived: sign_key_id()
  std::array<unsigned char, 32> raw{};
};

struct SignPrivateKey {
  std::array<unsigned char, 32> seed{};  // the RFC 8032 private key
};

struct Signature {
  std::string key_id;
  std::array<unsigned char, 64> raw{};
};

// The key id of a raw public key.
std::string sign_key_id(const std::array<unsigned char, 32>& raw);

// Reads a key line (no line break). nullopt with `*err` naming the fault
// ("not an ed25519 key line", "key id does not match the key", ...).
std::optional<SignPublicKey> sign_parse_key_line(std::string_view line, std::string* err);
std::string sign_format_key_line(const SignPublicKey& key);

// Reads a whole signature file. nullopt with `*err` naming the fault.
std::optional<Signature> sign_parse_signature(std::string_view text, std::string* err);
// The signature file's text, with its final line feed.
std::string sign_format_signature(const Signature& sig);

// Result of a verification: `unavailable` when libcrypto cannot be loaded
// or refuses the key (nothing can be said about the signature).
enum class SignVerdict { valid, invalid, unavailable };
// Checks `sig` over `message` with `key` (the caller has matched the ids).
SignVerdict sign_verify(const SignPublicKey& key, std::string_view message, const Signature& sig);

// The private key in a PEM text. nullopt with `*err` naming the fault.
std::optional<SignPrivateKey> sign_parse_private_key(std::string_view pem, std::string* err);
// The PEM text of a private key (PKCS#8, as openssl writes it).
std::string sign_format_private_key(const SignPrivateKey& key);
// A new private key from the system's random source; nullopt when it fails.
std::optional<SignPrivateKey> sign_generate_key();
// The public half; nullopt when libcrypto is unavailable.
std::optional<SignPublicKey> sign_public_key(const SignPrivateKey& key);
// Signs `message`; nullopt when libcrypto is unavailable.
std::optional<Signature> sign_message(const SignPrivateKey& key, std::string_view message);
