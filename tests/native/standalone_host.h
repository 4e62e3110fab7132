// The engine's host outside R: messages go to stderr, the standard console to
// stdout, and the engine failure throws EngineExit. Tests may capture both
// consoles instead of printing them.
#pragma once

#include <stdexcept>
#include <string>

struct EngineExit : std::runtime_error {
    explicit EngineExit(int code);
    int code;
};

// While capturing, console text accumulates in memory instead of the streams.
void standalone_capture(bool on);
// Returns and clears what was captured from each console.
std::string standalone_take_error();
std::string standalone_take_output();

// Thrown by the engine's interrupt poll once the countdown below runs out.
struct EngineInterrupt : std::runtime_error {
    EngineInterrupt();
};
// When positive, the interrupt check that brings it to 0 interrupts the call;
// 0 or negative never interrupts.
void standalone_interrupt_after(int checks);
