/*
 * Holds the allocation counters and routes engine messages, interrupt polls and failures to the
 * host; ketrin_fail prints first and then leaves through the host exit, which never returns.
 */
#include "engine/runtime/memory.h"

#include "engine/runtime/host.h"

extern "C" {

uint64_t g_allocated_bytes = 0;
uint64_t g_peak_bytes = 0;
uint64_t g_alloc_calls = 0;
#ifdef KETRIN_TEST_HOOKS
int64_t g_alloc_fail_countdown = -1;
#endif

int ketrin_eprintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ketrin_host_verror(fmt, args);
    va_end(args);
    return 0;
}

void ketrin_printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ketrin_host_voutput(fmt, args);
    va_end(args);
}

void ketrin_poll_interrupt(void) {
#ifdef KETRIN_TEST_HOOKS
    constexpr unsigned every = 1;  // tests interrupt at each poll point
#else
    constexpr unsigned every = 128;
#endif
    // One counter is shared by every caller, so in the regular build the first host check comes on
    // the 128th poll overall, not per phase.
    static unsigned calls = 0;
    if (++calls % every == 0) ketrin_host_check_interrupt();
}

void ketrin_fail(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ketrin_host_verror(fmt, args);
    va_end(args);
    // ketrin_host_exit is noreturn, which is what lets ketrin_fail be declared [[noreturn]].
    ketrin_host_exit(1);
}

}  // extern "C"
