#include "cloud/signing.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#include <string>

#include "cloud/json.h"

namespace {

std::string b64(const std::string& bytes) { return base64_encode(bytes); }

SignPrivateKey new_key() {
  std::optional<SignPrivateKey> key = sign_generate_key();
  EXPECT_TRUE(key);
  return key.value_or(SignPrivateKey{});
}

TEST(Signing, SignedTextVerifiesAndNothingElseDoes) {
  const SignPrivateKey key = new_key(), other = new_key();
  std::optional<SignPublicKey> pub = sign_public_key(key), other_pub = sign_public_key(other);
  ASSERT_TRUE(pub && other_pub);
  EXPECT_EQ(sign_key_id(pub->raw), pub->id);
  EXPECT_NE(pub->id, other_pub->id);

  const std::string text = "{\"serial\":1,\"platform\":\"linux\"}\n";
  std::optional<Signature> sig = sign_message(key, text);
  ASSERT_TRUE(sig);
  EXPECT_EQ(pub->id, sig->key_id);
  EXPECT_EQ(SignVerdict::valid, sign_verify(*pub, text, *sig));

  std::string changed = text;
  changed[10] ^= 1;
  EXPECT_EQ(SignVerdict::invalid, sign_verify(*pub, changed, *sig));
  EXPECT_EQ(SignVerdict::invalid, sign_verify(*pub, text + " ", *sig));
  EXPECT_EQ(SignVerdict::invalid, sign_verify(*other_pub, text, *sig));
  Signature bent = *sig;
  bent.raw[63] ^= 0x80;
  EXPECT_EQ(SignVerdict::invalid, sign_verify(*pub, text, bent));

  // Through the texts the files carry.
  std::string why;
  std::optional<Signature> read = sign_parse_signature(sign_format_signature(*sig), &why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(SignVerdict::valid, sign_verify(*pub, text, *read));
  std::optional<SignPublicKey> line = sign_parse_key_line(sign_format_key_line(*pub), &why);
  ASSERT_TRUE(line) << why;
  EXPECT_EQ(pub->raw, line->raw);
  std::optional<SignPrivateKey> again = sign_parse_private_key(sign_format_private_key(key), &why);
  ASSERT_TRUE(again) << why;
  EXPECT_EQ(key.seed, again->seed);
}

// A key written by OpenSSL (what `openssl genpkey -algorithm ed25519`
// writes) is read, signs the same, and has the same public half.
TEST(Signing, PrivateKeyOfOpenssl) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                           EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(1, PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  const std::string pem(data, static_cast<std::size_t>(len));

  std::string why;
  std::optional<SignPrivateKey> key = sign_parse_private_key(pem, &why);
  ASSERT_TRUE(key) << why;
  EXPECT_EQ(pem, sign_format_private_key(*key));  // written the same way
  unsigned char raw[32];
  std::size_t raw_len = sizeof raw;
  ASSERT_EQ(1, EVP_PKEY_get_raw_public_key(pkey.get(), raw, &raw_len));
  std::optional<SignPublicKey> pub = sign_public_key(*key);
  ASSERT_TRUE(pub);
  EXPECT_EQ(0, std::memcmp(raw, pub->raw.data(), sizeof raw));

  for (const char* bad : {"", "-----BEGIN PRIVATE KEY-----\nMC4CAQAw\n-----END PRIVATE KEY-----\n",
                          "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n"}) {
    EXPECT_FALSE(sign_parse_private_key(bad, &why)) << bad;
  }
  // An RSA key is no Ed25519 key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", 1024),
                                                          EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> rsa_bio(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(1, PEM_write_bio_PrivateKey(rsa_bio.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr));
  const long rsa_len = BIO_get_mem_data(rsa_bio.get(), &data);
  EXPECT_FALSE(sign_parse_private_key(std::string(data, static_cast<std::size_t>(rsa_len)), &why));
  EXPECT_EQ("not an Ed25519 private key", why);
}

TEST(Signing, KeyLines) {
  std::optional<SignPublicKey> pub = sign_public_key(new_key());
  ASSERT_TRUE(pub);
  const std::string raw(reinterpret_cast<const char*>(pub->raw.data()), pub->raw.size());
  std::string upper_id = pub->id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string line;
    const char* err;  // nullptr: valid
  };
  const Case cases[] = {
      {"ed25519 " + pub->id + " " + b64(raw), nullptr},
      {"ed448 " + pub->id + " " + b64(raw), "not an ed25519 key"},
      {"ed25519 " + pub->id, "not an ed25519 key"},
      {"ed25519 0123456789abcdef " + b64(raw), "key id does not match the key"},
      {"ed25519 " + upper_id + " " + b64(raw), "malformed key id"},
      {"ed25519 " + pub->id.substr(1) + " " + b64(raw), "malformed key id"},
      {"ed25519  " + pub->id + " " + b64(raw), "malformed key id"},
      {"ed25519 " + pub->id + " " + b64(raw.substr(1)), "malformed key"},
      {"ed25519 " + pub->id + " " + b64(raw + "x"), "malformed key"},
      {"ed25519 " + pub->id + " " + b64(raw) + " ", "malformed key"},
      {"ed25519 " + pub->id + " " + b64(raw).substr(0, 43), "malformed key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string why;
    std::optional<SignPublicKey> key = sign_parse_key_line(c.line, &why);
    if (c.err == nullptr) {
      ASSERT_TRUE(key) << why;
      EXPECT_EQ(pub->raw, key->raw);
    } else {
      EXPECT_FALSE(key);
      EXPECT_EQ(c.err, why);
    }
  }
}

TEST(Signing, SignatureFiles) {
  const std::string id = "0123456789abcdef", sig64(64, '\x5a');
  const std::string line = "ed25519 " + id + " " + b64(sig64);
  struct Case {
    std::string text;
    const char* err;  // nullptr: valid
  };
  const Case cases[] = {
      {line + "\n", nullptr},
      {line, nullptr},
      {line + "\n\n", "not one line"},
      {line + "\r\n", "not one line"},
      {line + "\n" + line + "\n", "not one line"},
      {std::string("ed25519 ") + id + " " + b64(sig64.substr(1)), "malformed signature"},
      {std::string("ed25519 ") + id + " " + b64(sig64 + "x"), "malformed signature"},
      {"ED25519 " + id + " " + b64(sig64), "not an ed25519 signature"},
      {"", "not an ed25519 signature"},
      {std::string("ed25519 ") + id + " " + b64(sig64) + std::string("\0", 1), "not one line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    std::optional<Signature> sig = sign_parse_signature(c.text, &why);
    if (c.err == nullptr) {
      ASSERT_TRUE(sig) << why;
      EXPECT_EQ(id, sig->key_id);
      EXPECT_EQ(0, std::memcmp(sig64.data(), sig->raw.data(), 64));
    } else {
      EXPECT_FALSE(sig);
      EXPECT_EQ(c.err, why);
    }
  }
}

TEST(Base64, DecodesStrictly) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"", ""},         {"Zg==", "f"},      {"Zm8=", "fo"},     {"Zm9v", "foo"},   {"Zm9vYg==", "foob"},
      {"Zh==", nullptr},  // bits left over
      {"Zm9=", nullptr}, {"Zg=", nullptr},  {"Zg", nullptr},    {"Z===", nullptr}, {"====", nullptr},
      {"Zg==Zg==", nullptr}, {"Zm 9v", nullptr}, {"Zm9v\n", nullptr}, {"Zm-_", nullptr}, {"Z=g=", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> got = base64_decode(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(c.want, *got);
      EXPECT_EQ(c.text, base64_encode(*got));
    }
  }
}

}  // namespace
