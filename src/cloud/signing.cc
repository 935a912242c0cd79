#include "cloud/signing.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cloud/json.h"
#include "core/dynlib.h"
#include "engine/sha256.h"

namespace {

constexpr std::string_view kAlgorithm = "ed25519";

// The DER prefix of a PKCS#8 Ed25519 private key: SEQUENCE { version 0,
// AlgorithmIdentifier { 1.3.101.112 }, OCTET STRING { OCTET STRING (32) } }.
constexpr unsigned char kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                          0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";

// The functions of libcrypto used here, from the loaded library.
struct CryptoApi {
  decltype(&::EVP_PKEY_new_raw_public_key) new_raw_public_key;
  decltype(&::EVP_PKEY_new_raw_private_key) new_raw_private_key;
  decltype(&::EVP_PKEY_get_raw_public_key) get_raw_public_key;
  decltype(&::EVP_PKEY_free) pkey_free;
  decltype(&::EVP_MD_CTX_new) md_ctx_new;
  decltype(&::EVP_MD_CTX_free) md_ctx_free;
  decltype(&::EVP_DigestVerifyInit) verify_init;
  decltype(&::EVP_DigestVerify) verify;
  decltype(&::EVP_DigestSignInit) sign_init;
  decltype(&::EVP_DigestSign) sign;
};

// The library, loaded at the first call; null when it cannot be. It stays
// loaded to the end of the process.
const CryptoApi* crypto_api() {
  static const CryptoApi* const api = []() -> const CryptoApi* {
    void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static CryptoApi a;
    const bool ok = dynlib_bind(lib, "EVP_PKEY_new_raw_public_key", a.new_raw_public_key) &&
                    dynlib_bind(lib, "EVP_PKEY_new_raw_private_key", a.new_raw_private_key) &&
                    dynlib_bind(lib, "EVP_PKEY_get_raw_public_key", a.get_raw_public_key) &&
                    dynlib_bind(lib, "EVP_PKEY_free", a.pkey_free) && dynlib_bind(lib, "EVP_MD_CTX_new", a.md_ctx_new) &&
                    dynlib_bind(lib, "EVP_MD_CTX_free", a.md_ctx_free) &&
                    dynlib_bind(lib, "EVP_DigestVerifyInit", a.verify_init) && dynlib_bind(lib, "EVP_DigestVerify", a.verify) &&
                    dynlib_bind(lib, "EVP_DigestSignInit", a.sign_init) && dynlib_bind(lib, "EVP_DigestSign", a.sign);
    return ok ? &a : nullptr;
  }();
  return api;
}

struct PkeyCloser {
  void operator()(EVP_PKEY* k) const noexcept { crypto_api()->pkey_free(k); }
};
struct MdCtxCloser {
  void operator()(EVP_MD_CTX* c) const noexcept { crypto_api()->md_ctx_free(c); }
};
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyCloser>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxCloser>;

UniquePkey private_pkey(const SignPrivateKey& key) {
  return UniquePkey(crypto_api()->new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
}

bool is_hex_id(std::string_view id) {
  if (id.size() != SIGN_KEY_ID_LEN) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits "ed25519 <id> <base64>" and decodes the base64 into exactly `n`
// bytes of `out`. The id is checked for its form only.
bool parse_line(std::string_view line, std::string* id, unsigned char* out, std::size_t n, const char* what,
                std::string* err) {
  const std::size_t a = line.find(' ');
  const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos || line.substr(0, a) != kAlgorithm) {
    *err = std::string("not an ed25519 ") + what;
    return false;
  }
  *id = std::string(line.substr(a + 1, b - a - 1));
  if (!is_hex_id(*id)) {
    *err = "malformed key id";
    return false;
  }
  std::optional<std::string> bytes = base64_decode(line.substr(b + 1));
  if (!bytes || bytes->size() != n) {
    *err = std::string("malformed ") + what;
    return false;
  }
  std::memcpy(out, bytes->data(), n);
  return true;
}

}  // namespace

std::string sign_key_id(const std::array<unsigned char, 32>& raw) {
  char hex[65];
  sha256_buf(raw.data(), raw.size(), hex);
  return std::string(hex, SIGN_KEY_ID_LEN);
}

std::optional<SignPublicKey> sign_parse_key_line(std::string_view line, std::string* err) {
  SignPublicKey key;
  if (!parse_line(line, &key.id, key.raw.data(), key.raw.size(), "key", err)) return std::nullopt;
  if (key.id != sign_key_id(key.raw)) {
    *err = "key id does not match the key";
    return std::nullopt;
  }
  return key;
}

std::string sign_format_key_line(const SignPublicKey& key) {
  return std::string(kAlgorithm) + " " + key.id + " " +
         base64_encode(std::string_view(reinterpret_cast<const char*>(key.raw.data()), key.raw.size()));
}

std::optional<Signature> sign_parse_signature(std::string_view text, std::string* err) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    *err = "not one line";
    return std::nullopt;
  }
  Signature sig;
  if (!parse_line(text, &sig.key_id, sig.raw.data(), sig.raw.size(), "signature", err)) return std::nullopt;
  return sig;
}

std::string sign_format_signature(const Signature& sig) {
  return std::string(kAlgorithm) + " " + sig.key_id + " " +
         base64_encode(std::string_view(reinterpret_cast<const char*>(sig.raw.data()), sig.raw.size())) + "\n";
}

SignVerdict sign_verify(const SignPublicKey& key, std::string_view message, const Signature& sig) {
  const CryptoApi* api = crypto_api();
  if (api == nullptr) return SignVerdict::unavailable;
  UniquePkey pkey(api->new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size()));
  UniqueMdCtx ctx(api->md_ctx_new());
  // No digest for PureEdDSA: the message goes whole to the one-shot call.
  if (!pkey || !ctx || api->verify_init(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return SignVerdict::unavailable;
  const int rc = api->verify(ctx.get(), sig.raw.data(), sig.raw.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return rc == 1 ? SignVerdict::valid : SignVerdict::invalid;
}

std::optional<SignPrivateKey> sign_parse_private_key(std::string_view pem, std::string* err) {
  const std::size_t begin = pem.find(kPemBegin);
  const std::size_t end = pem.find(kPemEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    *err = "no PEM private key";
    return std::nullopt;
  }
  std::string b64;
  for (char c : pem.substr(begin + kPemBegin.size(), end - begin - kPemBegin.size())) {
    if (c != '\n' && c != '\r') b64 += c;
  }
  std::optional<std::string> der = base64_decode(b64);
  if (!der || der->size() != sizeof kPkcs8Prefix + 32 ||
      std::memcmp(der->data(), kPkcs8Prefix, sizeof kPkcs8Prefix) != 0) {
    *err = "not an Ed25519 private key";
    return std::nullopt;
  }
  SignPrivateKey key;
  std::memcpy(key.seed.data(), der->data() + sizeof kPkcs8Prefix, key.seed.size());
  return key;
}

std::string sign_format_private_key(const SignPrivateKey& key) {
  std::string der(reinterpret_cast<const char*>(kPkcs8Prefix), sizeof kPkcs8Prefix);
  der.append(reinterpret_cast<const char*>(key.seed.data()), key.seed.size());
  return std::string(kPemBegin) + "\n" + base64_encode(der) + "\n" + std::string(kPemEnd) + "\n";
}

std::optional<SignPrivateKey> sign_generate_key() {
  SignPrivateKey key;
  std::size_t got = 0;
  while (got < key.seed.size()) {
    ssize_t n = ::getrandom(key.seed.data() + got, key.seed.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return key;
}

std::optional<SignPublicKey> sign_public_key(const SignPrivateKey& key) {
  if (crypto_api() == nullptr) return std::nullopt;
  UniquePkey pkey = private_pkey(key);
  SignPublicKey pub;
  std::size_t len = pub.raw.size();
  if (!pkey || crypto_api()->get_raw_public_key(pkey.get(), pub.raw.data(), &len) != 1 || len != pub.raw.size())
    return std::nullopt;
  pub.id = sign_key_id(pub.raw);
  return pub;
}

std::optional<Signature> sign_message(const SignPrivateKey& key, std::string_view message) {
  const CryptoApi* api = crypto_api();
  if (api == nullptr) return std::nullopt;
  std::optional<SignPublicKey> pub = sign_public_key(key);
  UniquePkey pkey = private_pkey(key);
  UniqueMdCtx ctx(api->md_ctx_new());
  if (!pub || !pkey || !ctx || api->sign_init(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return std::nullopt;
  Signature sig;
  sig.key_id = pub->id;
  std::size_t len = sig.raw.size();
  if (api->sign(ctx.get(), sig.raw.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                message.size()) != 1 ||
      len != sig.raw.size())
    return std::nullopt;
  return sig;
}
