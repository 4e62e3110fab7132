// The ways the engine reaches its host. The R package implements them
// with R's consoles and an R error; the standalone native build with stderr,
// stdout and a C++ exception.
#pragma once

#include <cstdarg>

extern "C" {
// Writes formatted text on the host's error console.
void ketrin_host_verror(const char* fmt, va_list args);
// Writes formatted text on the host's standard console.
void ketrin_host_voutput(const char* fmt, va_list args);
// Abandons the current host call with the error
// "ketrin engine: internal exit(<code>)". Does not return.
[[noreturn]] void ketrin_host_exit(int code);
// Returns when the user has not asked to interrupt; otherwise abandons the
// current host call (with a C++ exception, as a failure does). The engine asks
// only at points where everything it holds is owned or guarded.
void ketrin_host_check_interrupt(void);
}
