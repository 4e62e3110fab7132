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
