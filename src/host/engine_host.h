// The host side of the engine's failures and memory: the reason an engine
// failure gives in the R condition, and R's collector run when the engine's
// tracked memory has grown (a handle is a small R object, so R alone would
// never collect for the engine's sake).
#pragma once

#include <cstdint>

namespace ketrin {

// Starts an entry point's use of the engine: forgets whatever the engine
// printed on the error console before, so that a failure of this call gives
// only its own reason.
void engine_call_begins();

// Runs R's collector (and so the finalizers of unreachable handles) when the
// engine's tracked bytes have grown by more than max(64 MB, the bytes left
// after the last collection) since then. Call it only where every node and
// problem in use is reachable from a protected R object.
void collect_if_engine_grew();

// The engine's tracked bytes and their high-water mark.
uint64_t engine_bytes();
uint64_t engine_peak_bytes();

}  // namespace ketrin
