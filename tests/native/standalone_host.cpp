/*
 * Provides the engine's C host hooks for tests run outside R. Error and output text go to stderr
 * and stdout, or into two in-memory strings while capture is on. The exit hook throws EngineExit,
 * and the interrupt poll counts down a number of checks set by the test before it throws
 * EngineInterrupt. The capture flag, the countdown and both buffers are file-level globals, so
 * they persist from test to test until reset.
 */
#include "standalone_host.h"

#include <cstdio>

#include "engine/runtime/host.h"

namespace {

bool capturing = false;
int interrupt_countdown = 0;
std::string error_text, output_text;

void emit(std::string& sink, FILE* stream, const char* fmt, va_list args) {
    if (!capturing) {
        std::vfprintf(stream, fmt, args);
        std::fflush(stream);
        return;
    }
    va_list copy;
    va_copy(copy, args);
    // Measures the length on a copy of args, because vsnprintf consumes the list and the second
    // call below needs it intact.
    int len = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (len <= 0) return;
    std::string text((size_t)len + 1, '\0');
    std::vsnprintf(&text[0], text.size(), fmt, args);
    // Drops the slot reserved for vsnprintf's terminating null, so the sink gains exactly len
    // characters.
    text.resize((size_t)len);
    sink += text;
}

std::string take(std::string& s) {
    std::string out;
    out.swap(s);
    return out;
}

}  // namespace

EngineExit::EngineExit(int c)
    : std::runtime_error("ketrin engine: internal exit(" + std::to_string(c) + ")"), code(c) {}

EngineInterrupt::EngineInterrupt() : std::runtime_error("interrupted") {}

void standalone_capture(bool on) { capturing = on; }
void standalone_interrupt_after(int checks) { interrupt_countdown = checks; }
std::string standalone_take_error() { return take(error_text); }
std::string standalone_take_output() { return take(output_text); }

extern "C" {

void ketrin_host_verror(const char* fmt, va_list args) { emit(error_text, stderr, fmt, args); }

void ketrin_host_voutput(const char* fmt, va_list args) { emit(output_text, stdout, fmt, args); }

void ketrin_host_exit(int code) { throw EngineExit(code); }

void ketrin_host_check_interrupt(void) {
    if (interrupt_countdown > 0 && --interrupt_countdown == 0) throw EngineInterrupt();
}

}  // extern "C"
