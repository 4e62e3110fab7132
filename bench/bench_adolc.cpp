// ketrin against ADOL-C (with ColPack's colouring and recovery) on the chained
// Rosenbrock function of bench_problem.cpp,
//   f(x) = sum_{i<n-1} 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2,
// at n = 1e4, 1e5, 1e6: f, gradient and sparse Hessian per call, set-up, and
// memory per variable. Built only when CMake finds ADOL-C and ColPack.
//
// ketrin: the graph of bench_problem.cpp; problem_objective_forward,
// problem_gradient (reads that forward pass), problem_hessian + the
// lower-triangle COO refresh (Ipopt's path). Set-up: the graph,
// problem_init_derivatives and the lower-triangle COO.
//
// ADOL-C: the same loop on adoubles, taped once with buffers large enough to
// keep the tape in core. f: zos_forward keeping the values for a reverse sweep
// (keep = 1); gradient: fos_reverse over them. The sparse Hessian is driven by
// hand, because a ColPack-less ADOL-C's sparse_hess is a stub: in the set-up,
// hess_pat (the pattern), ColPack's acyclic colouring for indirect recovery
// (ADOL-C's default mode) on the pattern's adjacency graph and its seed matrix
// S (n x p); per call, hov_wk_forward (p directions, keep = 2) and
// hos_ov_reverse give H S, and ColPack's indirect recovery writes the upper
// triangle's coordinate values into arrays kept across calls.
//
// Times are CPU time of the thread (CLOCK_THREAD_CPUTIME_ID) per call: batches
// of at least 20 ms, the minimum over rounds, each round at a new iterate, the
// two contenders alternated within each round. f, every gradient entry and
// every Hessian entry are compared (relative 1e-10) before anything is timed.
//
// Memory is measured in a fresh process per contender and size (this program
// re-run with --memory): the growth of the resident set over the set-up and
// one iterate, peak (VmHWM reset through /proc/self/clear_refs) and held
// afterwards; glibc's in-use heap (mallinfo2) held afterwards; for ketrin also
// its tracked engine memory.
//
// glibc: ADOL-C allocates and frees large work arrays on every sweep; with
// glibc's defaults those are mmap'd and unmapped each time and the heap is
// trimmed, which costs page faults in whatever runs next. The program runs
// itself again with MALLOC_MMAP_MAX_=0 and a large MALLOC_TRIM_THRESHOLD_ (and
// OMP_NUM_THREADS=1 for ColPack's OpenMP code, so thread CPU time is all the
// work) unless they are already set.
//
// Build and run (as `make bench` does):
//   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKETRIN_TESTS=OFF
//   cmake --build build --target bench_adolc && build/bench_adolc
// KETRIN_PEERS_SIZES (comma-separated, default 1e4,1e5,1e6) picks the sizes.

#include <adolc/adolc.h>
#include <adolc/adalloc.h>
#include <ColPack/ColPackHeaders.h>

#include <dirent.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine/atoms/elementwise.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/expr/leaves.h"
#include "engine/problem/problem.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/csc.h"

namespace {

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

[[noreturn]] void fail(const char* what, int n, const char* detail) {
    std::fprintf(stderr, "bench_adolc: n = %d: %s: %s\n", n, what, detail);
    std::exit(1);
}

void check_close(const char* what, int n, const double* a, const double* b, long count) {
    for (long k = 0; k < count; ++k) {
        double scale = std::max(1.0, std::max(std::fabs(a[k]), std::fabs(b[k])));
        if (!(std::fabs(a[k] - b[k]) <= 1e-10 * scale)) {
            char msg[160];
            std::snprintf(msg, sizeof msg, "entry %ld: ketrin %.17g, ADOL-C %.17g", k, a[k], b[k]);
            fail(what, n, msg);
        }
    }
}

void iterate_point(std::vector<double>& x, double it) {
    int n = (int)x.size();
    for (int i = 0; i < n; ++i) x[i] = -1.0 + 2.5 * i / (n - 1) + 1e-3 * it + 0.1 * std::sin(0.7 * i);
}

// ---------------------------------------------------------------- ketrin ----

problem* ketrin_build(int n) {
    std::vector<int> lead_idx(n - 1), lag_idx(n - 1);
    for (int i = 0; i < n - 1; ++i) {
        lead_idx[i] = i;
        lag_idx[i] = i + 1;
    }
    double hundred = 100.0;
    std::vector<double> ones(n - 1, 1.0);
    expr* x = new_variable(n, 1, 0, n);
    expr* lead = new_index(x, n - 1, 1, lead_idx.data(), n - 1);
    expr* lagged = new_index(x, n - 1, 1, lag_idx.data(), n - 1);
    expr* valley = new_add(lagged, new_neg(new_power(lead, 2.0)));
    expr* offset = new_add(new_parameter(n - 1, 1, -1, n, ones.data()), new_neg(lead));
    expr* scaled = new_scalar_mult(new_parameter(1, 1, -1, n, &hundred), new_power(valley, 2.0));
    expr* f = new_sum(new_add(scaled, new_power(offset, 2.0)), -1);
    problem* prob = new_problem(f, nullptr, 0, false);
    problem_init_derivatives(prob);
    problem_init_hessian_coo_lower_triangular(prob);
    return prob;
}

double ketrin_f(problem* prob, const double* x) { return problem_objective_forward(prob, x); }
void ketrin_g(problem* prob) { problem_gradient(prob); }
void ketrin_h(problem* prob) {
    problem_hessian(prob, 1.0, nullptr);
    refresh_lower_triangular_coo(prob->hessian_coo, prob->lagrangian_hessian->x);
}

// ---------------------------------------------------------------- ADOL-C ----

// Tape buffer sizes per variable, read from a small tape's statistics.
struct TapeSizes {
    double ops = 0, locs = 0, vals = 0, tays = 0;
};
TapeSizes g_tape_per_var;

void tape_rosenbrock(short tag, int n, const double* x0, const TapeSizes* per_var) {
    if (per_var) {
        auto size = [n](double per) { return (uint)std::min(4.0e9, per * n * 1.1 + 65536); };
        // Keep-2 forward sweeps store values and first-order coefficients of
        // every direction: room for a few directions.
        trace_on(tag, 0, size(per_var->ops), size(per_var->locs), size(per_var->vals), size(8 * per_var->tays));
    } else {
        trace_on(tag);
    }
    std::vector<adouble> x(n);
    for (int i = 0; i < n; ++i) x[i] <<= x0[i];
    adouble f = 0.0;
    for (int i = 0; i < n - 1; ++i) {
        adouble a = x[i + 1] - x[i] * x[i];
        adouble b = 1.0 - x[i];
        f += 100.0 * a * a + b * b;
    }
    double y;
    f >>= y;
    trace_off();
}

// Per-variable tape sizes from a tape of 2,000 variables.
void calibrate_tape_sizes() {
    const int n = 2000;
    std::vector<double> x(n);
    iterate_point(x, 0);
    tape_rosenbrock(9, n, x.data(), nullptr);
    size_t stats[STAT_SIZE];
    tapestats(9, stats);
    g_tape_per_var.ops = double(stats[NUM_OPERATIONS]) / n;
    g_tape_per_var.locs = double(stats[NUM_LOCATIONS]) / n;
    g_tape_per_var.vals = double(stats[NUM_VALUES]) / n;
    g_tape_per_var.tays = double(stats[TAY_STACK_SIZE]) / n;
    removeTape(9, ADOLC_REMOVE_COMPLETELY);
}

struct Adolc {
    short tag = 1;
    int n = 0, p = 0, nnz = 0;
    unsigned int** pattern = nullptr;  // hess_pat's rows: [count, columns...]
    ColPack::GraphColoringInterface* colouring = nullptr;
    ColPack::HessianRecovery* recovery = nullptr;
    double** seed = nullptr;           // ColPack's, n x p
    double*** X = nullptr;             // n x p x 1: the seed as forward directions
    double*** Y = nullptr;             // 1 x p x 1
    double*** Z = nullptr;             // p x n x 2: per direction, gradient and H s
    double** U = nullptr;              // 1 x 2: weights of f's value and first-order coefficient
    double** compressed = nullptr;     // n x p: H S
    unsigned int *rows = nullptr, *cols = nullptr;
    double* values = nullptr;          // upper-triangle coordinate values
    std::vector<double> y1, grad;

    Adolc(int n_, const double* x0) : n(n_), y1(1), grad(n_) {
        tape_rosenbrock(tag, n, x0, &g_tape_per_var);
        pattern = new unsigned int*[n];
        hess_pat(tag, n, x0, pattern, 0);
        colouring = new ColPack::GraphColoringInterface(SRC_MEM_ADOLC, pattern, n);
        colouring->Coloring("SMALLEST_LAST", "ACYCLIC_FOR_INDIRECT_RECOVERY");
        int seed_rows = 0;
        seed = colouring->GetSeedMatrix(&seed_rows, &p);
        if (seed_rows != n) fail("ColPack seed", n, "row count differs from n");
        X = myalloc3(n, p, 1);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < p; ++c) X[i][c][0] = seed[i][c];
        Y = myalloc3(1, p, 1);
        // hos_ov_reverse fills results[direction][variable][degree] and reads
        // its weights as [dependent][degree]: the weight of y's first-order
        // coefficient must be 0, or the gradient is added to every H s
        // (checked against ketrin's entries below).
        Z = myalloc3(p, n, 2);
        U = myalloc2(1, 2);
        U[0][0] = 1.0;
        U[0][1] = 0.0;
        compressed = myalloc2(n, p);
        long entries = 0;
        for (int i = 0; i < n; ++i)
            for (unsigned k = 1; k <= pattern[i][0]; ++k) entries += pattern[i][k] >= (unsigned)i;
        nnz = (int)entries;
        rows = new unsigned int[nnz];
        cols = new unsigned int[nnz];
        values = new double[nnz];
        recovery = new ColPack::HessianRecovery;
    }

    ~Adolc() {
        delete recovery;
        delete[] rows;
        delete[] cols;
        delete[] values;
        myfree2(compressed);
        myfree2(U);
        myfree3(Z);
        myfree3(Y);
        myfree3(X);
        delete colouring;  // owns the seed
        for (int i = 0; i < n; ++i) free(pattern[i]);
        delete[] pattern;
        removeTape(tag, ADOLC_REMOVE_COMPLETELY);
    }

    double f(const double* x) {
        zos_forward(tag, 1, n, 1, x, y1.data());
        return y1[0];
    }
    void g() {
        double u = 1.0;
        fos_reverse(tag, 1, n, &u, grad.data());
    }
    void h(const double* x) {
        hov_wk_forward(tag, 1, n, 1, p, 2, x, X, y1.data(), Y);
        hos_ov_reverse(tag, 1, n, 1, p, U, Z);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < p; ++c) compressed[i][c] = Z[c][i][1];
        unsigned int* r = rows;
        unsigned int* c = cols;
        double* v = values;
        recovery->IndirectRecover_CoordinateFormat_usermem(colouring, compressed, pattern, &r, &c, &v);
    }
};

// ADOL-C's Hessian coordinates against ketrin's lower triangle, entry by entry.
void check_hessian(int n, const problem* prob, const Adolc& a) {
    const COO_Matrix* L = prob->hessian_coo;
    using Entry = std::tuple<int, int, double>;
    std::vector<Entry> ours, theirs;
    ours.reserve(L->nnz);
    theirs.reserve(a.nnz);
    for (int k = 0; k < L->nnz; ++k)
        ours.emplace_back(std::max(L->rows[k], L->cols[k]), std::min(L->rows[k], L->cols[k]), L->x[k]);
    for (int k = 0; k < a.nnz; ++k)
        theirs.emplace_back(std::max(a.rows[k], a.cols[k]), std::min(a.rows[k], a.cols[k]), a.values[k]);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    if (ours.size() != theirs.size()) fail("Hessian", n, "different numbers of lower-triangle entries");
    std::vector<double> v1(ours.size()), v2(ours.size());
    for (size_t k = 0; k < ours.size(); ++k) {
        if (std::get<0>(ours[k]) != std::get<0>(theirs[k]) || std::get<1>(ours[k]) != std::get<1>(theirs[k]))
            fail("Hessian", n, "different patterns");
        v1[k] = std::get<2>(ours[k]);
        v2[k] = std::get<2>(theirs[k]);
    }
    check_close("Hessian entries", n, v1.data(), v2.data(), (long)v1.size());
}

void check_values(int n, problem* prob, Adolc& a, double it) {
    std::vector<double> x(n);
    iterate_point(x, it);
    double fk = ketrin_f(prob, x.data());
    ketrin_g(prob);
    ketrin_h(prob);
    double fa = a.f(x.data());
    a.g();
    a.h(x.data());
    check_close("objective", n, &fk, &fa, 1);
    check_close("gradient", n, prob->gradient, a.grad.data(), n);
    check_hessian(n, prob, a);
}

// CPU seconds per call of fun, batches of `inner` calls.
template <typename F>
double batch(int inner, F&& fun) {
    double t0 = cpu_seconds();
    for (int k = 0; k < inner; ++k) fun();
    return (cpu_seconds() - t0) / inner;
}

template <typename F>
int calibrate(F&& fun) {
    int inner = 1;
    while (inner < (1 << 20)) {
        double t0 = cpu_seconds();
        for (int k = 0; k < inner; ++k) fun();
        if (cpu_seconds() - t0 >= 0.02) break;
        inner *= 2;
    }
    return inner;
}

// ADOL-C writes a tape or Taylor file into the working directory when one of
// its buffers overflows; then its times include disk traffic. Says so, and
// removes the files.
void check_no_tape_files() {
    DIR* d = opendir(".");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        size_t len = std::strlen(e->d_name);
        if (!std::strncmp(e->d_name, "ADOLC-", 6) && len > 4 && !std::strcmp(e->d_name + len - 4, ".tap")) {
            std::printf("note: ADOL-C spilled %s to disk: its figures include file traffic\n", e->d_name);
            std::remove(e->d_name);
        }
    }
    closedir(d);
}

struct Row {
    int n;
    const char* quantity;
    double ketrin_s, adolc_s;
};

struct MemoryRow {
    int n;
    double k_tracked_peak, k_tracked_held, k_rss_peak, k_rss_held, k_heap_held;
    double a_rss_peak, a_rss_held, a_heap_held;
    int colours;
};

double vm_kb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return NAN;
    char line[256];
    double v = NAN;
    size_t len = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (!std::strncmp(line, key, len) && line[len] == ':') v = std::atof(line + len + 1);
    std::fclose(f);
    return v;
}

double heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    return double(mi.uordblks + mi.hblkhd);
}

// --memory ketrin|adolc N: in this fresh process, the set-up and one iterate;
// prints bytes per variable: rss_peak rss_held heap_held tracked_peak tracked_held.
int memory_child(const char* which, int n) {
    std::vector<double> x(n);
    iterate_point(x, 1);
    bool ketrin = !std::strcmp(which, "ketrin");
    // Each library's first use (its static state) stays outside the figure.
    if (ketrin) {
        free_problem(ketrin_build(10));
    } else {
        calibrate_tape_sizes();
        std::vector<double> x10(10, 0.5);
        Adolc warm(10, x10.data());
    }
    malloc_trim(0);
    double rss0 = vm_kb("VmRSS") * 1024, heap0 = heap_in_use();
    uint64_t tracked0 = g_allocated_bytes;
    g_peak_bytes = tracked0;
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    problem* prob = nullptr;
    Adolc* a = nullptr;
    if (ketrin) {
        prob = ketrin_build(n);
        ketrin_f(prob, x.data());
        ketrin_g(prob);
        ketrin_h(prob);
    } else {
        a = new Adolc(n, x.data());
        a->f(x.data());
        a->g();
        a->h(x.data());
    }
    double hwm = vm_kb("VmHWM") * 1024, rss = vm_kb("VmRSS") * 1024, heap = heap_in_use();
    std::printf("%.1f %.1f %.1f %.1f %.1f %d\n", (hwm - rss0) / n, (rss - rss0) / n, (heap - heap0) / n,
                double(g_peak_bytes - tracked0) / n, double(g_allocated_bytes - tracked0) / n, a ? a->p : 0);
    free_problem(prob);
    delete a;
    return 0;
}

bool measure_memory(const char* self, const char* which, int n, double out[6]) {
    char cmd[4096];
    std::snprintf(cmd, sizeof cmd, "'%s' --memory %s %d", self, which, n);
    FILE* p = popen(cmd, "r");
    if (!p) return false;
    int got = std::fscanf(p, "%lf %lf %lf %lf %lf %lf", &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]);
    return pclose(p) == 0 && got == 6;
}

void run_case(int n, std::vector<Row>& rows) {
    const bool big = n >= 1000000;
    const int setup_rounds = big ? 3 : 5;  // round 0 grows the heap and is not counted
    const int rounds = big ? 5 : 9;
    std::vector<double> x(n);
    iterate_point(x, 0);

    double s_k = INFINITY, s_a = INFINITY;
    problem* prob = nullptr;
    Adolc* a = nullptr;
    for (int r = 0; r < setup_rounds; ++r) {
        free_problem(prob);
        delete a;
        a = nullptr;
        double t0 = cpu_seconds();
        prob = ketrin_build(n);
        double tk = cpu_seconds() - t0;
        t0 = cpu_seconds();
        a = new Adolc(n, x.data());
        double ta = cpu_seconds() - t0;
        if (r == 0) continue;
        s_k = std::min(s_k, tk);
        s_a = std::min(s_a, ta);
    }
    check_values(n, prob, *a, 0.5);

    iterate_point(x, 1);
    const double* xp = x.data();
    volatile double sink = 0.0;
    auto kf = [&] { sink = ketrin_f(prob, xp); };
    auto kg = [&] { ketrin_g(prob); };
    auto kh = [&] { ketrin_h(prob); };
    auto af = [&] { sink = a->f(xp); };
    auto ag = [&] { a->g(); };
    auto ah = [&] { a->h(xp); };
    kf();
    af();
    int ik[3] = {calibrate(kf), calibrate(kg), calibrate(kh)};
    af();
    int ia[3] = {calibrate(af), calibrate(ag), calibrate(ah)};
    double tk[3] = {INFINITY, INFINITY, INFINITY}, ta[3] = {INFINITY, INFINITY, INFINITY};
    for (int r = 1; r <= rounds; ++r) {
        iterate_point(x, r);
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (r % 2 == 1)) {
                tk[0] = std::min(tk[0], batch(ik[0], kf));
                tk[1] = std::min(tk[1], batch(ik[1], kg));
                tk[2] = std::min(tk[2], batch(ik[2], kh));
            } else {
                ta[0] = std::min(ta[0], batch(ia[0], af));
                ta[1] = std::min(ta[1], batch(ia[1], ag));  // reads the forward pass just timed
                ta[2] = std::min(ta[2], batch(ia[2], ah));
            }
        }
    }
    (void)sink;
    check_values(n, prob, *a, rounds + 0.5);
    std::printf("n = %d: ADOL-C tape per variable: %.1f operations, %.1f locations, %.1f values, %.1f Taylors; %d colours\n",
                n, g_tape_per_var.ops, g_tape_per_var.locs, g_tape_per_var.vals, g_tape_per_var.tays, a->p);
    free_problem(prob);
    delete a;
    check_no_tape_files();

    rows.push_back({n, "f", tk[0], ta[0]});
    rows.push_back({n, "gradient", tk[1], ta[1]});
    rows.push_back({n, "Hessian", tk[2], ta[2]});
    rows.push_back({n, "f + g + H", tk[0] + tk[1] + tk[2], ta[0] + ta[1] + ta[2]});
    rows.push_back({n, "set-up", s_k, s_a});
}

}  // namespace

int main(int argc, char** argv) {
    // Run again with glibc's and OpenMP's settings in the environment from
    // the start (see the top of this file).
    if (!std::getenv("KETRIN_BENCH_ADOLC_ENV")) {
        setenv("KETRIN_BENCH_ADOLC_ENV", "1", 1);
        setenv("MALLOC_MMAP_MAX_", "0", 0);
        setenv("MALLOC_TRIM_THRESHOLD_", "4294967295", 0);
        setenv("OMP_NUM_THREADS", "1", 0);
        execv("/proc/self/exe", argv);
        std::perror("bench_adolc: re-running with the malloc settings");
        return 1;
    }
    if (argc == 4 && !std::strcmp(argv[1], "--memory")) return memory_child(argv[2], std::atoi(argv[3]));

    std::vector<int> sizes;
    const char* env = std::getenv("KETRIN_PEERS_SIZES");
    std::string list = env && *env ? env : "1e4,1e5,1e6";
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        sizes.push_back((int)std::atof(list.substr(start, end - start).c_str()));
        start = end + 1;
    }

    calibrate_tape_sizes();
    std::vector<Row> rows;
    std::vector<MemoryRow> memory;
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) fail("readlink /proc/self/exe", 0, "failed");
    self[len] = '\0';
    for (int n : sizes) {
        run_case(n, rows);
        double k[6], a[6];
        if (measure_memory(self, "ketrin", n, k) && measure_memory(self, "adolc", n, a))
            memory.push_back({n, k[3], k[4], k[0], k[1], k[2], a[0], a[1], a[2], (int)a[5]});
        else
            std::printf("n = %d: the memory measurement failed\n", n);
    }

    std::printf("\nChained Rosenbrock: ketrin against ADOL-C %s with ColPack (acyclic colouring, indirect recovery).\n",
                KETRIN_ADOLC_VERSION);
    std::printf("CPU milliseconds per call (thread CPU time), minimum over rounds, contenders alternated;\n");
    std::printf("ratio = ADOL-C / ketrin. ketrin: problem_objective_forward, problem_gradient, problem_hessian +\n");
    std::printf("lower-triangle COO. ADOL-C: zos_forward (keep = 1), fos_reverse, hov_wk_forward + hos_ov_reverse +\n");
    std::printf("ColPack recovery. set-up: ketrin graph + structures; ADOL-C tape + hess_pat + colouring + seed.\n\n");
    std::printf("%8s  %-10s %12s %12s %8s\n", "n", "quantity", "ketrin ms", "ADOL-C ms", "ratio");
    for (const Row& r : rows)
        std::printf("%8d  %-10s %12.3f %12.3f %8.1f\n", r.n, r.quantity, 1e3 * r.ketrin_s, 1e3 * r.adolc_s,
                    r.adolc_s / r.ketrin_s);
    std::printf("\nMemory, bytes per variable, set-up + one iterate in a fresh process. tracked: ketrin's engine\n");
    std::printf("count (peak, held). RSS: resident-set growth (peak = VmHWM after a reset, held = VmRSS after);\n");
    std::printf("heap: glibc's in-use bytes held after (mallinfo2). ADOL-C's tape stays in core.\n\n");
    std::printf("%8s %9s %9s %9s %9s %9s %10s %10s %10s %8s\n", "n", "k trk pk", "k trk hd", "k RSS pk", "k RSS hd",
                "k heap", "A RSS pk", "A RSS hd", "A heap", "pk ratio");
    for (const MemoryRow& m : memory)
        std::printf("%8d %9.0f %9.0f %9.0f %9.0f %9.0f %10.0f %10.0f %10.0f %8.1f\n", m.n, m.k_tracked_peak,
                    m.k_tracked_held, m.k_rss_peak, m.k_rss_held, m.k_heap_held, m.a_rss_peak, m.a_rss_held,
                    m.a_heap_held, m.a_rss_peak / m.k_rss_peak);
    return 0;
}
