// The R side of the engine's user functions (entry_user_function.cpp): the
// classed condition a failed R function raises once the engine has failed
// (at once, or deferred to the entry point), and the guard that keeps R code
// run by a user function out of the engine.
#pragma once

namespace ketrin {

// When the engine failure being raised came from a user function's R code,
// signals the R condition of class ketrin_error_user_function (through a C++
// exception that resumes R's unwinding at the entry point) and does not
// return; otherwise returns.
void raise_pending_user_function_error();

// Whether a user function's failure waits to be raised (the engine is
// failing with it).
bool user_function_failure_pending();

// Whether R code called by a user function is running: the engine, which is
// in the middle of a pass, must not be entered again from it.
bool inside_user_function();

// While one is alive, a user function's failure is not raised where the
// engine fails but kept: C++ code between the engine and the entry point (the
// Ipopt driver's callbacks) catches the engine's exceptions and would cut
// the R condition's unwinding short. raise() raises the kept condition, if
// any, from the entry point itself; a kept condition not raised is dropped.
class DeferredUserFunctionErrors {
  public:
    DeferredUserFunctionErrors();
    ~DeferredUserFunctionErrors();
    DeferredUserFunctionErrors(const DeferredUserFunctionErrors&) = delete;
    DeferredUserFunctionErrors& operator=(const DeferredUserFunctionErrors&) = delete;
    void raise();

  private:
    bool active_ = true;
};

}  // namespace ketrin
