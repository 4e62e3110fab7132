// Tracked heap memory, the message sink and the engine failure.
//
// Every block the engine holds is obtained and returned here, so that the two
// counters always hold the exact number of bytes in use and their high-water
// mark. A block is counted with the usable size the C heap reports for it, so
// the same number is added at allocation and subtracted at release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#elif defined(_WIN32)
#include <malloc.h>
#else
#include <malloc.h>
#endif

extern "C" {

// Bytes currently held by the engine.
extern uint64_t g_allocated_bytes;
// Largest value g_allocated_bytes has reached since the last reset.
extern uint64_t g_peak_bytes;
// Number of successful tracked allocations (malloc, calloc, realloc) so far.
// Value phases must leave it unchanged; tests read it to prove that.
extern uint64_t g_alloc_calls;

#ifdef KETRIN_TEST_HOOKS
// When positive, the tracked allocation that brings it to 0 fails (malloc and
// calloc return null, realloc fails). Negative disables injection.
extern int64_t g_alloc_fail_countdown;
#endif

// Prints a formatted message on the host's error console; always returns 0.
int ketrin_eprintf(const char* fmt, ...);
// Prints a formatted text on the host's standard console.
void ketrin_printf(const char* fmt, ...);
// Prints the formatted message line, then raises the host error
// "ketrin engine: internal exit(1)". Does not return.
[[noreturn]] void ketrin_fail(const char* fmt, ...);
// Called between the steps of long phases (once per node of a sparsity
// phase): every 128th call (every call in the native test build) asks the
// host whether the user interrupted; an interrupt abandons the call like a
// failure.
void ketrin_poll_interrupt(void);

}  // extern "C"

namespace ketrin_detail {

inline size_t usable_size(void* p) {
#if defined(__APPLE__)
    return malloc_size(p);
#elif defined(_WIN32)
    return _msize(p);
#else
    return malloc_usable_size(p);
#endif
}

inline void count_in(size_t bytes) {
    g_allocated_bytes += bytes;
    if (g_allocated_bytes > g_peak_bytes) g_peak_bytes = g_allocated_bytes;
    ++g_alloc_calls;
}

#ifdef KETRIN_TEST_HOOKS
inline bool injected_failure() {
    return g_alloc_fail_countdown > 0 && --g_alloc_fail_countdown == 0;
}
#else
constexpr bool injected_failure() { return false; }
#endif

}  // namespace ketrin_detail

// Tracked malloc: null on failure, counters unchanged then.
inline void* ketrin_malloc(size_t bytes) {
    if (ketrin_detail::injected_failure()) return nullptr;
    void* p = std::malloc(bytes ? bytes : 1);
    if (p) ketrin_detail::count_in(ketrin_detail::usable_size(p));
    return p;
}

// Tracked calloc: zero-filled block, null on failure.
inline void* ketrin_calloc(size_t count, size_t size) {
    if (ketrin_detail::injected_failure()) return nullptr;
    void* p = (count && size) ? std::calloc(count, size) : std::calloc(1, 1);
    if (p) ketrin_detail::count_in(ketrin_detail::usable_size(p));
    return p;
}

// Tracked realloc that reports failure by returning null; the old block is
// then still valid and still counted. Callers that must release their own
// structure before failing use this form.
inline void* ketrin_try_realloc(void* old, size_t bytes) {
    if (ketrin_detail::injected_failure()) return nullptr;
    size_t old_size = old ? ketrin_detail::usable_size(old) : 0;
    // A zero request would free the block on some heaps; keep one byte instead.
    void* p = std::realloc(old, bytes ? bytes : 1);
    if (!p) return nullptr;
    g_allocated_bytes -= old_size;
    ketrin_detail::count_in(ketrin_detail::usable_size(p));
    return p;
}

// Tracked realloc: never null; a failure is an engine failure.
inline void* ketrin_realloc(void* old, size_t bytes) {
    void* p = ketrin_try_realloc(old, bytes);
    if (!p) ketrin_fail("Error: realloc failed\n");
    return p;
}

// Tracked free; null is ignored.
inline void ketrin_free(void* p) {
    if (!p) return;
    g_allocated_bytes -= ketrin_detail::usable_size(p);
    std::free(p);
}

// Typed conveniences over the tracked operations. A count whose byte size
// would wrap a size_t is an exhausted heap: null, nothing allocated.
template <typename T>
inline T* ketrin_alloc_array(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(ketrin_malloc(count * sizeof(T)));
}
template <typename T>
inline T* ketrin_zero_array(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(ketrin_calloc(count, sizeof(T)));
}

// For constructors that cannot report exhaustion to their callers: a failed
// allocation becomes an engine failure instead of a null dereference later.
template <typename T>
inline T* ketrin_must(T* p) {
    if (!p) ketrin_fail("Error: out of memory\n");
    return p;
}

// Runs `cleanup` when its scope is left by an engine failure (a C++ exception
// in both hosts) unless dismiss() was called first: a builder releases what it
// allocated before a possible failure, and keeps it on success.
//   auto guard = ketrin_on_failure([&] { ketrin_free(map); });
//   ... ; guard.dismiss(); return result;
template <typename F>
class ketrin_failure_guard {
  public:
    explicit ketrin_failure_guard(F cleanup) : cleanup_(cleanup) {}
    ketrin_failure_guard(const ketrin_failure_guard&) = delete;
    ketrin_failure_guard& operator=(const ketrin_failure_guard&) = delete;
    ~ketrin_failure_guard() {
        if (armed_) cleanup_();
    }
    void dismiss() { armed_ = false; }

  private:
    F cleanup_;
    bool armed_ = true;
};

template <typename F>
inline ketrin_failure_guard<F> ketrin_on_failure(F cleanup) {
    return ketrin_failure_guard<F>(cleanup);
}

// ---- Counts past int ---------------------------------------------------------
// Dimensions, nnz and capacities are ints. A count made of two or more factors
// (d1*d2, k*nnz, m*n*k, a sum over many blocks) is formed in 64 bits with
// these helpers, which saturate just above INT_MAX so that no chain of them
// wraps, and is refused by ketrin_int_count before anything is allocated:
//   int nnz = ketrin_int_count(ketrin_count_mul(k, a), "promote_alloc",
//                              "the promoted Jacobian");

constexpr int64_t ketrin_count_limit = 2147483647;  // INT_MAX

// a * b for counts; ketrin_count_limit + 1 for any product above the limit,
// -1 when a factor is negative.
inline int64_t ketrin_count_mul(int64_t a, int64_t b) {
    if (a < 0 || b < 0) return -1;
    if (a == 0 || b == 0) return 0;
    const int64_t over = ketrin_count_limit + 1;
    if (a >= over || b >= over) return over;
    int64_t p = a * b;  // both factors below 2^31: exact
    return p > over ? over : p;
}

// n(n-1)/2, the pairs of n items, saturated and signed like ketrin_count_mul.
// Formed exactly: halving an already saturated n·(n-1) would pass the limit
// check with too small a count.
inline int64_t ketrin_count_pairs(int64_t n) {
    if (n < 0) return -1;
    const int64_t over = ketrin_count_limit + 1;
    if (n > over) return over;
    int64_t p = n * (n - 1) / 2;  // n at most 2^31: the product fits
    return p > over ? over : p;
}

// a + b for counts; saturated and signed like ketrin_count_mul.
inline int64_t ketrin_count_add(int64_t a, int64_t b) {
    if (a < 0 || b < 0) return -1;
    const int64_t over = ketrin_count_limit + 1;
    if (a >= over || b >= over) return over;
    int64_t s = a + b;
    return s > over ? over : s;
}

// The count as an int. Above INT_MAX it is the engine failure
// "Error in <where>: <what> would have more than 2147483647 <unit>", below 0
// "Error in <where>: <what> would have a negative size".
inline int ketrin_int_count(int64_t count, const char* where, const char* what,
                            const char* unit = "entries") {
    if (count < 0) ketrin_fail("Error in %s: %s would have a negative size\n", where, what);
    if (count > ketrin_count_limit)
        ketrin_fail("Error in %s: %s would have more than 2147483647 %s\n", where, what, unit);
    return (int)count;
}
