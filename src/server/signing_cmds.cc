/*
 * Chooses, creates and uses the update signing key for the publishing commands. signer_for
 * resolves --key, an opened key file, or the data directory's default key, and treats only a
 * missing default as "unsigned"; keygen_command writes a new key and prints its public line;
 * resign_command needs a key and re-signs the published manifest.
 */
#include "server/signing_cmds.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "cloud/signing.h"
#include "core/log.h"
#include "server/publish.h"

namespace {

std::string default_key(const KeyChoice& c) { return c.data_dir + "/" + kDefaultKeyName; }

int fail(const std::string& why) {
  log_msg(LOG_LEVEL_ERR, "%s", why.c_str());
  return 1;
}

}  // namespace

bool signer_for(const KeyChoice& c, std::optional<Signer>* out, std::string* why) {
  out->reset();
  std::string path = c.key_file;
  if (path.empty()) {
    struct stat st;
    path = default_key(c);
    // lstat does not follow links, so a dangling link at the default path counts as present and
    // fails in signer_load instead of leaving publications unsigned; any error other than ENOENT
    // also goes on to the load.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;  // no key: unsigned
  }
  *out = c.key ? signer_load(*c.key, why) : signer_load(path, why);
  if (!*out) return false;
  (*out)->validity_s = c.validity_s;
  return true;
}

int keygen_command(const KeyChoice& c, bool force) {
  const std::string path = c.key_file.empty() ? default_key(c) : c.key_file;
  std::string why;
  std::optional<Signer> s = signer_create(path, force, &why);
  if (!s) return fail(why);
  log_msg(LOG_LEVEL_INFO, "private key written to %s (mode 0600, keep it secret); the key line for the agents' "
          "update-keys file follows", path.c_str());
  std::printf("%s\n", sign_format_key_line(s->public_key).c_str());
  return 0;
}

int resign_command(const KeyChoice& c, const std::string& updates_dir) {
  std::optional<Signer> signer;
  std::string why;
  if (!signer_for(c, &signer, &why)) return fail(why);
  // Unlike a publication, a re-signing has no unsigned case, so a missing key is an error here.
  if (!signer)
    return fail("no signing key: give --key FILE, or keep the key as " + default_key(c));
  std::int64_t serial = 0, expires = 0;
  // The current time gives publish_resign the start of the new validity, which ends at `expires`.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (publish_resign(updates_dir, *signer, now, &serial, &expires, &why) != 0) return fail(why);
  std::printf("manifest serial %lld signed with key %s, valid until %s UTC\n", static_cast<long long>(serial),
              signer->public_key.id.c_str(), utc_text(expires).c_str());
  return 0;
}
