// Internals of the file scanner, for its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/limits.h"
#include "engine/scanner.h"

// scan_file after its look at the path: one open that neither blocks nor
// follows a link, then every decision from the descriptor.
Verdict scan_open_and_classify(const SignatureDb& db, const char* path);

// Classifies the file open on `fd`, whose size was `size` when examined:
// reads the head once, digests the whole content from this one descriptor
// and gives up (no verdict, no digest) once more than `max_bytes` have been
// read. With `rules`, a file of at most RULES_MAX_BYTES is read whole into
// memory by that same read and the rules run over it. `out.id` is left as
// the caller set it.
void scan_descriptor(const SignatureDb& db, const RuleSet* rules, int fd, const char* path, std::uint64_t size,
                     std::uint64_t max_bytes, Verdict& out);
