// Internals of the sha256 module, for its tests and benchmarks only.
#pragma once

// True when this CPU has the SHA extensions (and SSE4.1) the fast path needs.
bool sha256_hw_available();

// With `on`, every digest in this process uses the portable compression even
// where the SHA extensions are present; with `off`, the best path again.
void sha256_force_portable(bool on);

// True when digests currently run on the SHA extensions.
bool sha256_using_hw();
