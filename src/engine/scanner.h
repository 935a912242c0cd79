// The file scanner: one path in, a threat name or nullptr out.
#pragma once

#include "core/agent.h"
#include "engine/signatures.h"

// Classifies the file at `path` (never following a final link): digest
// look-up in `db`, then the second-extension test, then the content tests
// over the first 256 KiB. nullptr when nothing was found or the file was not
// scanned; a name from `db` lives as long as `db`. When `id` is given and the
// file was opened, it receives the identity of the file examined.
const char* scan_file(const SignatureDb& db, const char* path, FileId* id = nullptr);
