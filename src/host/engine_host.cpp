// The engine's host inside R: messages on R's error console, the statistics
// report on R's console, and the engine failure as a C++ exception that the
// entry point's error bridge turns into the R error. Throwing (instead of a
// longjmp through Rf_error) lets the host layer's temporaries and R
// protections be released on the way out.
//
// What the engine prints on the error console during a call is also kept, so
// that the R condition of a failure carries the reason and not only
// "ketrin engine: internal exit(1)": tryCatch() never sees the console.
#include "host/engine_host.h"

#include "cpp11.hpp"

#include <R_ext/Memory.h>
#include <R_ext/Print.h>
#include <R_ext/Utils.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "engine/runtime/host.h"
#include "engine/runtime/memory.h"
#include "host/user_functions.h"

namespace {

// Text printed on the error console since the current call began. Only its
// last part is kept: the line of a failure is printed last.
std::string reason;
constexpr size_t max_reason = 4000;

void keep_reason(const char* fmt, va_list args) {
    char small[512];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    try {
        if (n >= (int)sizeof small) {
            std::string text((size_t)n + 1, '\0');
            std::vsnprintf(&text[0], text.size(), fmt, again);
            text.resize((size_t)n);
            reason += text;
        } else if (n > 0) {
            reason.append(small, (size_t)n);
        }
        if (reason.size() > max_reason) reason.erase(0, reason.size() - max_reason);
    } catch (...) {
        // No memory for the copy: the console still has the text.
    }
    va_end(again);
}

// The kept text without its trailing newline (and blanks), then forgotten.
std::string take_reason() {
    std::string text;
    text.swap(reason);
    size_t end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// Engine bytes left by the last collection this host asked for.
uint64_t bytes_after_collection = 0;
constexpr uint64_t min_growth = 64ull << 20;

}  // namespace

extern "C" {

void ketrin_host_verror(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // a failed user function's message goes into its R condition instead
    if (!ketrin::user_function_failure_pending()) REvprintf(fmt, args);
    keep_reason(fmt, copy);
    va_end(copy);
}

void ketrin_host_voutput(const char* fmt, va_list args) { Rvprintf(fmt, args); }

void ketrin_host_exit(int code) {
    ketrin::raise_pending_user_function_error();  // a user function's R error: its own condition
    std::string message = "ketrin engine: internal exit(" + std::to_string(code) + ")";
    std::string why = take_reason();
    if (!why.empty()) message += ": " + why;
    throw std::runtime_error(message);
}

// R_CheckUserInterrupt() would longjmp over the engine's frames; inside
// R_ToplevelExec the interrupt ends that call only, and becomes an exception
// that unwinds the engine like a failure.
void ketrin_host_check_interrupt(void) {
    if (!R_ToplevelExec([](void*) { R_CheckUserInterrupt(); }, nullptr))
        throw std::runtime_error("ketrin: interrupted by the user");
}

}  // extern "C"

namespace ketrin {

void engine_call_begins() {
    // R code run by a user function in the middle of a pass cannot enter the engine again
    if (inside_user_function())
        cpp11::stop("ketrin: the engine cannot be used from the R code of a smooth function it is evaluating");
    reason.clear();
}

void collect_if_engine_grew() {
    // Memory released since (R collected on its own, a problem was freed)
    // lowers the mark, so growth is always measured from the lowest point.
    bytes_after_collection = std::min(bytes_after_collection, g_allocated_bytes);
    uint64_t allowance = std::max(min_growth, bytes_after_collection);
    if (g_allocated_bytes - bytes_after_collection <= allowance) return;
    cpp11::safe[R_gc]();
    bytes_after_collection = g_allocated_bytes;
}

uint64_t engine_bytes() { return g_allocated_bytes; }
uint64_t engine_peak_bytes() { return g_peak_bytes; }

}  // namespace ketrin
