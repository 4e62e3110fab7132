// The engine's host inside R: messages on R's error console, the statistics
// report on R's console, and the engine failure as a C++ exception that the
// entry point's error bridge turns into the R error. Throwing (instead of a
// longjmp through Rf_error) lets the host layer's temporaries and R
// protections be released on the way out.
#include <R_ext/Print.h>

#include <stdexcept>
#include <string>

#include "engine/runtime/host.h"

extern "C" {

void ketrin_host_verror(const char* fmt, va_list args) { REvprintf(fmt, args); }

void ketrin_host_voutput(const char* fmt, va_list args) { Rvprintf(fmt, args); }

void ketrin_host_exit(int code) {
    throw std::runtime_error("ketrin engine: internal exit(" + std::to_string(code) + ")");
}

}  // extern "C"
