// Reads hostile signature files, key lines, private keys and base64, and
// verifies what parses against a fixed key: nothing may crash, every text
// read back must be written the same, and no input may verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/json.h"
#include "cloud/signing.h"

namespace {

// A fixed public key (RFC 8032, test 1); nothing fuzzed is signed by it.
SignPublicKey fixed_key() {
  std::string why;
  std::optional<SignPublicKey> key = sign_parse_key_line(
      "ed25519 " + sign_key_id({0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a}) +
          " 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
      &why);
  if (!key) std::abort();
  return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SignPublicKey key = fixed_key();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;

  if (std::optional<Signature> sig = sign_parse_signature(text, &why)) {
    std::string again = sign_format_signature(*sig);
    if (again != text && again != std::string(text) + "\n") std::abort();
    if (sign_verify(key, text, *sig) == SignVerdict::valid) std::abort();
  } else if (why.empty()) {
    std::abort();  // a refusal always says why
  }
  why.clear();
  if (std::optional<SignPublicKey> pub = sign_parse_key_line(text, &why)) {
    if (sign_format_key_line(*pub) != text || pub->id != sign_key_id(pub->raw)) std::abort();
  } else if (why.empty()) {
    std::abort();
  }
  why.clear();
  if (std::optional<SignPrivateKey> priv = sign_parse_private_key(text, &why)) {
    std::string dummy;
    if (!sign_parse_private_key(sign_format_private_key(*priv), &dummy)) std::abort();
  }
  if (std::optional<std::string> bytes = base64_decode(text)) {
    if (base64_encode(*bytes) != text) std::abort();  // one text for each byte string
  }
  return 0;
}
