// Problem-level cost of ketrin against a hand-written C++ evaluation of the
// same quantities, for the chained Rosenbrock function
//   f(x) = sum_{i<n-1} 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2
// alone, and with the constraints c_i = exp(x[i]) + sin(x[i+1]) - 1.
//
// The graphs are built the way an R user builds them (index, power, add, neg,
// scalar_mult by a 1 x 1 parameter, a ones parameter, sum). The hand-written
// side computes each quantity with one loop over i and writes Jacobian and
// Hessian values straight into ketrin's own CSR patterns (and the Hessian's
// lower-triangle coordinate values) through position tables built once: it
// is the practical floor for filling those patterns. Its sparsity figure is
// the time to build the same patterns directly from the known band structure.
//
// Times are per call: the median over repetitions of a batch of calls, each
// repetition at a new iterate. Both sides are checked against each other
// (relative 1e-10) before any timing is printed; a mismatch aborts.
//
// Build without sanitizers for meaningful figures (as `make bench` does):
//   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKETRIN_TESTS=OFF
//   cmake --build build --target bench_problem && build/bench_problem

#include <algorithm>
#include <cstring>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "engine/atoms/elementwise.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/expr/leaves.h"
#include "engine/problem/problem.h"
#include "engine/runtime/memory.h"
#include "engine/sparse/csc.h"

namespace {

// CPU time of this thread: the machines are shared, and a wall clock charges
// whatever else runs to the contender that happens to be timed.
struct Clock {
    using time_point = double;  // microseconds
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1e6 + ts.tv_nsec * 1e-3;
    }
};

double us_since(Clock::time_point t0) { return Clock::now() - t0; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Microseconds per call of f, over one batch of `inner` calls.
template <typename F>
double per_call_us(int inner, F&& f) {
    Clock::time_point t0 = Clock::now();
    for (int k = 0; k < inner; ++k) f();
    return us_since(t0) / inner;
}

[[noreturn]] void fail(const char* what, int n, const char* detail) {
    std::fprintf(stderr, "bench_problem: n = %d: %s: %s\n", n, what, detail);
    std::exit(1);
}

// |a - b| <= 1e-10 * max(1, |a|, |b|) for every entry, or abort.
void check_close(const char* what, int n, const double* a, const double* b, int count) {
    for (int k = 0; k < count; ++k) {
        double scale = std::max(1.0, std::max(std::fabs(a[k]), std::fabs(b[k])));
        if (!(std::fabs(a[k] - b[k]) <= 1e-10 * scale)) {
            char msg[160];
            std::snprintf(msg, sizeof msg, "entry %d: ketrin %.17g, hand-written %.17g", k, a[k], b[k]);
            fail(what, n, msg);
        }
    }
}

// Builds the problem through the engine, as demo.R does from R; the problem
// ends up the only owner of every node.
problem* build_problem(int n, bool with_constraints) {
    std::vector<int> lead_idx(n - 1), lag_idx(n - 1);
    for (int i = 0; i < n - 1; ++i) {
        lead_idx[i] = i;
        lag_idx[i] = i + 1;
    }
    double hundred = 100.0;
    std::vector<double> ones(n - 1, 1.0), minus_ones(n - 1, -1.0);

    expr* x = new_variable(n, 1, 0, n);
    expr* lead = new_index(x, n - 1, 1, lead_idx.data(), n - 1);    // x[i]
    expr* lagged = new_index(x, n - 1, 1, lag_idx.data(), n - 1);   // x[i+1]
    expr* valley = new_add(lagged, new_neg(new_power(lead, 2.0)));  // x[i+1] - x[i]^2
    expr* offset = new_add(new_parameter(n - 1, 1, -1, n, ones.data()), new_neg(lead));
    expr* scaled = new_scalar_mult(new_parameter(1, 1, -1, n, &hundred), new_power(valley, 2.0));
    expr* f = new_sum(new_add(scaled, new_power(offset, 2.0)), -1);

    if (!with_constraints) return new_problem(f, nullptr, 0, false);
    expr* c = new_add(new_add(new_exp(lead), new_sin(lagged)),
                      new_parameter(n - 1, 1, -1, n, minus_ones.data()));
    return new_problem(f, &c, 1, false);
}

// The structure ketrin's COO-based entry points need: both CSR patterns, the
// Jacobian's coordinates and the Hessian's lower triangle.
void ketrin_sparsity(problem* prob) {
    problem_init_derivatives(prob);
    problem_init_jacobian_coo(prob);
    problem_init_hessian_coo_lower_triangular(prob);
}

// Position of (row, col) in a CSR pattern, or abort when it is absent.
int position(const CSR_Matrix* A, int row, int col, int n, const char* what) {
    const int* first = A->i + A->p[row];
    const int* last = A->i + A->p[row + 1];
    const int* hit = std::lower_bound(first, last, col);
    if (hit == last || *hit != col) fail(what, n, "pattern lacks an entry the formulas need");
    return (int)(hit - A->i);
}

// The band patterns built directly from the known structure: the Jacobian
// (row i: columns i, i+1), the tridiagonal Hessian and its lower-triangle
// coordinates with their positions in the Hessian's values.
struct HandPattern {
    std::vector<int> jp, ji, jrows, hp, hi, lrows, lcols, lmap;

    void build(int n, bool with_constraints) {
        int m = with_constraints ? n - 1 : 0;
        jp.resize(m + 1);
        ji.resize(2 * (size_t)m);
        jrows.resize(2 * (size_t)m);
        for (int i = 0; i < m; ++i) {
            jp[i] = 2 * i;
            ji[2 * i] = i;
            ji[2 * i + 1] = i + 1;
            jrows[2 * i] = jrows[2 * i + 1] = i;
        }
        jp[m] = 2 * m;
        hp.resize(n + 1);
        hi.resize(3 * (size_t)n - 2);
        lrows.resize(2 * (size_t)n - 1);
        lcols.resize(2 * (size_t)n - 1);
        lmap.resize(2 * (size_t)n - 1);
        int k = 0, t = 0;
        for (int r = 0; r < n; ++r) {
            hp[r] = k;
            for (int c = std::max(0, r - 1); c <= std::min(n - 1, r + 1); ++c) {
                if (c <= r) {
                    lrows[t] = r;
                    lcols[t] = c;
                    lmap[t++] = k;
                }
                hi[k++] = c;
            }
        }
        hp[n] = k;
    }
};

bool same(const std::vector<int>& v, const int* a, int count) {
    return (int)v.size() == count && std::equal(v.begin(), v.end(), a);
}

// Aborts unless ketrin's patterns are exactly the band patterns.
void check_patterns(const problem* prob, const HandPattern& h, int n) {
    const CSR_Matrix* J = prob->jacobian;
    const CSR_Matrix* H = prob->lagrangian_hessian;
    const COO_Matrix* JC = prob->jacobian_coo;
    const COO_Matrix* L = prob->hessian_coo;
    if (!same(h.jp, J->p, J->m + 1) || !same(h.ji, J->i, J->nnz) || !same(h.jrows, JC->rows, JC->nnz))
        fail("Jacobian pattern", n, "differs from the band (i, i), (i, i+1)");
    if (!same(h.hp, H->p, H->m + 1) || !same(h.hi, H->i, H->nnz))
        fail("Hessian pattern", n, "differs from the tridiagonal pattern");
    if (!same(h.lrows, L->rows, L->nnz) || !same(h.lcols, L->cols, L->nnz) || !same(h.lmap, L->value_map, L->nnz))
        fail("Hessian lower-triangle coordinates", n, "differ from the tridiagonal lower triangle");
}

// The hand-written evaluation: one loop per quantity, values written into
// ketrin's patterns through position tables made once from those patterns.
struct Hand {
    int n;
    bool with_constraints;
    std::vector<int> h_diag, h_upper, h_lower;  // positions of (i,i), (i,i+1), (i+1,i) in H.x
    std::vector<int> l_diag, l_lower;           // positions of (i,i), (i+1,i) in the lower COO
    std::vector<int> j_left, j_right;           // positions of (i,i), (i,i+1) in J.x
    std::vector<double> cons, grad, jac, hess, hess_lower;

    Hand(const problem* prob, bool constrained) : n(prob->n_vars), with_constraints(constrained) {
        const CSR_Matrix* H = prob->lagrangian_hessian;
        const COO_Matrix* L = prob->hessian_coo;
        const CSR_Matrix* J = prob->jacobian;
        // Lower-triangle coordinate k holds H.x[value_map[k]]: invert the map.
        std::vector<int> lower_of(H->nnz, -1);
        for (int k = 0; k < L->nnz; ++k) lower_of[L->value_map[k]] = k;
        h_diag.resize(n);
        l_diag.resize(n);
        h_upper.resize(n - 1);
        h_lower.resize(n - 1);
        l_lower.resize(n - 1);
        for (int i = 0; i < n; ++i) {
            h_diag[i] = position(H, i, i, n, "Hessian diagonal");
            l_diag[i] = lower_of[h_diag[i]];
        }
        for (int i = 0; i < n - 1; ++i) {
            h_upper[i] = position(H, i, i + 1, n, "Hessian upper band");
            h_lower[i] = position(H, i + 1, i, n, "Hessian lower band");
            l_lower[i] = lower_of[h_lower[i]];
        }
        if (with_constraints) {
            j_left.resize(n - 1);
            j_right.resize(n - 1);
            for (int i = 0; i < n - 1; ++i) {
                j_left[i] = position(J, i, i, n, "Jacobian");
                j_right[i] = position(J, i, i + 1, n, "Jacobian");
            }
        }
        // Entries outside the formulas' reach (none for an exact pattern) stay 0.
        cons.assign(with_constraints ? n - 1 : 0, 0.0);
        grad.assign(n, 0.0);
        jac.assign(J->nnz, 0.0);
        hess.assign(H->nnz, 0.0);
        hess_lower.assign(L->nnz, 0.0);
    }

    // f(x)
    double objective(const double* x) const {
        double f = 0.0;
        for (int i = 0; i < n - 1; ++i) {
            double a = x[i + 1] - x[i] * x[i], b = 1.0 - x[i];
            f += 100.0 * a * a + b * b;
        }
        return f;
    }

    // c_i = exp(x[i]) + sin(x[i+1]) - 1
    void constraints(const double* x) {
        double* c = cons.data();
        for (int i = 0; i < n - 1; ++i) c[i] = std::exp(x[i]) + std::sin(x[i + 1]) - 1.0;
    }

    // grad f(x)
    void gradient(const double* x) {
        double* g = grad.data();
        g[0] = 0.0;
        for (int i = 0; i < n - 1; ++i) {
            double a = x[i + 1] - x[i] * x[i];
            g[i] += -400.0 * x[i] * a - 2.0 * (1.0 - x[i]);
            g[i + 1] = 200.0 * a;
        }
    }

    // dc_i/dx[i] = exp(x[i]), dc_i/dx[i+1] = cos(x[i+1])
    void jacobian(const double* x) {
        double* v = jac.data();
        const int *left = j_left.data(), *right = j_right.data();
        for (int i = 0; i < n - 1; ++i) {
            v[left[i]] = std::exp(x[i]);
            v[right[i]] = std::cos(x[i + 1]);
        }
    }

    // obj_w * Hess f + sum_i w_i Hess c_i, into both triangles and the lower COO
    void hessian(const double* x, double obj_w, const double* w) {
        double *v = hess.data(), *lv = hess_lower.data();
        const int *hd = h_diag.data(), *hu = h_upper.data(), *hl = h_lower.data();
        const int *ld = l_diag.data(), *ll = l_lower.data();
        for (int i = 0; i < n; ++i) {
            double d = 0.0;
            if (i < n - 1) {
                d += obj_w * (1200.0 * x[i] * x[i] - 400.0 * x[i + 1] + 2.0);
                if (with_constraints) d += w[i] * std::exp(x[i]);
                double off = -400.0 * obj_w * x[i];
                v[hu[i]] = off;
                v[hl[i]] = off;
                lv[ll[i]] = off;
            }
            if (i > 0) {
                d += 200.0 * obj_w;
                if (with_constraints) d -= w[i - 1] * std::sin(x[i]);
            }
            v[hd[i]] = d;
            lv[ld[i]] = d;
        }
    }
};

// Iterate number `it`: a spread of values around the valley, shifted per iterate.
void iterate_point(std::vector<double>& x, int it) {
    int n = (int)x.size();
    for (int i = 0; i < n; ++i) x[i] = -1.0 + 2.5 * i / (n - 1) + 1e-3 * it + 0.1 * std::sin(0.7 * i);
}

struct Row {
    const char* problem_name;
    int n;
    const char* quantity;
    double ketrin_us, hand_us;
};

// Tracked engine bytes per variable: the peak from building the graph through
// one full iterate, and what the problem holds afterwards.
struct MemoryRow {
    const char* problem_name;
    int n;
    double peak_per_var, held_per_var;
};
std::vector<MemoryRow> memory_rows;

// Benchmarks one problem at one size; returns ketrin's sparsity-phase time (us).
double run_case(int n, bool with_constraints, std::vector<Row>& rows) {
    const char* name = with_constraints ? "constrained" : "rosenbrock";
    const int sparsity_reps = n >= 1000000 ? 3 : 5;
    const int reps = 9;
    const int inner = std::max(1, 1000000 / n);
    const int m = with_constraints ? n - 1 : 0;

    // Sparsity phase: a fresh graph and fresh hand-built patterns each
    // repetition, only the structure timed. Repetition 0 grows the heap and is
    // not counted, so the figure is the build itself rather than page faults.
    std::vector<double> t_sp, t_sp_hand, t_setup_all;
    problem* prob = nullptr;
    uint64_t base_bytes = 0;
    for (int rep = 0; rep <= sparsity_reps; ++rep) {
        free_problem(prob);
        base_bytes = g_allocated_bytes;
        g_peak_bytes = base_bytes;
        Clock::time_point t_build = Clock::now();
        prob = build_problem(n, with_constraints);
        Clock::time_point t0 = Clock::now();
        ketrin_sparsity(prob);
        double t_ketrin = us_since(t0);
        double t_setup = us_since(t_build);
        HandPattern pattern;
        t0 = Clock::now();
        pattern.build(n, with_constraints);
        double t_hand = us_since(t0);
        check_patterns(prob, pattern, n);
        if (rep == 0) continue;
        t_sp.push_back(t_ketrin);
        t_sp_hand.push_back(t_hand);
        t_setup_all.push_back(t_setup);
    }

    Hand hand(prob, with_constraints);
    std::vector<double> x(n), w(m);
    for (int i = 0; i < m; ++i) w[i] = 0.5 + 0.25 * std::cos(0.3 * i);
    const double obj_w = 0.75;
    const double* wp = m > 0 ? w.data() : nullptr;

    std::vector<double> lower(prob->hessian_coo->nnz);
    // One full iterate on both sides, in solver order, outside the timings.
    auto check_iterate = [&](int it) {
        iterate_point(x, it);
        double f = problem_objective_forward(prob, x.data());
        problem_constraint_forward(prob, x.data());
        problem_gradient(prob);
        problem_jacobian(prob);
        problem_hessian(prob, obj_w, wp);
        refresh_lower_triangular_coo(prob->hessian_coo, prob->lagrangian_hessian->x);
        double hf = hand.objective(x.data());
        hand.gradient(x.data());
        if (with_constraints) {
            hand.constraints(x.data());
            hand.jacobian(x.data());
        }
        hand.hessian(x.data(), obj_w, wp);
        check_close("objective", n, &f, &hf, 1);
        check_close("constraints", n, prob->constraint_values, hand.cons.data(), m);
        check_close("gradient", n, prob->gradient, hand.grad.data(), n);
        check_close("Jacobian values", n, prob->jacobian->x, hand.jac.data(), prob->jacobian->nnz);
        check_close("Hessian values", n, prob->lagrangian_hessian->x, hand.hess.data(),
                    prob->lagrangian_hessian->nnz);
        check_close("Hessian lower-triangle values", n, prob->hessian_coo->x, hand.hess_lower.data(),
                    prob->hessian_coo->nnz);
        problem_hessian_lower(prob, obj_w, wp, lower.data());
        check_close("Hessian lower triangle made directly", n, lower.data(), hand.hess_lower.data(),
                    prob->hessian_coo->nnz);
    };
    check_iterate(0);
    memory_rows.push_back({name, n, double(g_peak_bytes - base_bytes) / n,
                           double(g_allocated_bytes - base_bytes) / n});

    // Value phases: per repetition a new iterate, each quantity in solver order.
    std::vector<double> k_obj, k_con, k_grad, k_jac, k_hess, k_lower;
    std::vector<double> h_obj, h_con, h_grad, h_jac, h_hess;
    volatile double sink = 0.0;
    for (int rep = 1; rep <= reps; ++rep) {
        iterate_point(x, rep);
        const double* xp = x.data();
        k_obj.push_back(per_call_us(inner, [&] { sink = problem_objective_forward(prob, xp); }));
        if (with_constraints) k_con.push_back(per_call_us(inner, [&] { problem_constraint_forward(prob, xp); }));
        k_grad.push_back(per_call_us(inner, [&] { problem_gradient(prob); }));
        if (with_constraints) k_jac.push_back(per_call_us(inner, [&] { problem_jacobian(prob); }));
        k_hess.push_back(per_call_us(inner, [&] {
            problem_hessian(prob, obj_w, wp);
            refresh_lower_triangular_coo(prob->hessian_coo, prob->lagrangian_hessian->x);
        }));
        k_lower.push_back(per_call_us(inner, [&] { problem_hessian_lower(prob, obj_w, wp, lower.data()); }));

        h_obj.push_back(per_call_us(inner, [&] { sink = hand.objective(xp); }));
        if (with_constraints) h_con.push_back(per_call_us(inner, [&] { hand.constraints(xp); }));
        h_grad.push_back(per_call_us(inner, [&] { hand.gradient(xp); }));
        if (with_constraints) h_jac.push_back(per_call_us(inner, [&] { hand.jacobian(xp); }));
        h_hess.push_back(per_call_us(inner, [&] { hand.hessian(xp, obj_w, wp); }));
    }
    (void)sink;
    // The timed calls left both sides at the last iterate; check once more there.
    check_iterate(reps);
    free_problem(prob);

    rows.push_back({name, n, "sparsity", median(t_sp), median(t_sp_hand)});
    rows.push_back({name, n, "setup", median(t_setup_all), median(t_sp_hand)});
    rows.push_back({name, n, "objective", median(k_obj), median(h_obj)});
    if (with_constraints) rows.push_back({name, n, "constraints", median(k_con), median(h_con)});
    rows.push_back({name, n, "gradient", median(k_grad), median(h_grad)});
    if (with_constraints) rows.push_back({name, n, "jacobian", median(k_jac), median(h_jac)});
    rows.push_back({name, n, "hessian", median(k_hess), median(h_hess)});
    rows.push_back({name, n, "hess_lower", median(k_lower), median(h_hess)});
    return median(t_sp);
}

}  // namespace

int main() {
#ifdef __GLIBC__
    // Keep freed memory in the process: otherwise glibc hands large blocks back
    // to the system after each release and every structure build pays the
    // page faults again, by amounts that depend on what ran before it.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
    // KETRIN_BENCH_STRIP sets the forward strip length; KETRIN_BENCH_SIZES
    // ("100000,1000000") the sizes run.
    if (const char* strip = std::getenv("KETRIN_BENCH_STRIP")) ketrin_forward_strip = std::atoi(strip);
    std::vector<int> sizes = {1000, 10000, 100000, 1000000};
    if (const char* list = std::getenv("KETRIN_BENCH_SIZES")) {
        sizes.clear();
        for (const char* p = list; *p;) {
            sizes.push_back(std::atoi(p));
            while (*p && *p != ',') ++p;
            if (*p == ',') ++p;
        }
    }
    std::vector<Row> rows;
    double sparsity_1e5_us = 0.0;
    for (int n : sizes) {
        if (n == 1000000) {
            // The largest size runs only when its structure phase (about ten
            // times that of 1e5) stays within a few seconds.
            if (10.0 * sparsity_1e5_us > 4e6) {
                std::printf("n = 1e6 skipped: the sparsity phase at 1e5 took %.0f ms\n", sparsity_1e5_us / 1e3);
                break;
            }
        }
        for (bool constrained : {false, true}) {
            double t = run_case(n, constrained, rows);
            if (n == 100000) sparsity_1e5_us = std::max(sparsity_1e5_us, t);
        }
    }

    std::printf("Chained Rosenbrock, alone and with constraints exp(x[i]) + sin(x[i+1]) - 1.\n");
    std::printf("Microseconds per call, median over repetitions (value phases: a new iterate each).\n");
    std::printf("sparsity = problem_init_derivatives + both COO inits on a fresh graph, heap already grown;\n");
    std::printf("hand-written sparsity = the band patterns built directly. hessian = problem_hessian +\n");
    std::printf("lower-triangle COO refresh; hess_lower = problem_hessian_lower (Ipopt's path: the lower\n");
    std::printf("triangle straight in coordinate order). The hand Hessian writes the CSR and the lower\n");
    std::printf("triangle. Hand-written values go into ketrin's patterns by position.\n\n");
    std::printf("%-12s %8s %-12s %14s %14s %8s\n", "problem", "n", "quantity", "ketrin us", "hand us", "ratio");
    for (const Row& r : rows)
        std::printf("%-12s %8d %-12s %14.2f %14.2f %8.1f\n", r.problem_name, r.n, r.quantity, r.ketrin_us, r.hand_us,
                    r.ketrin_us / r.hand_us);
    // One iterate of a solver without constraints: objective, gradient, Hessian.
    std::printf("\nsetup = the graph, new_problem and the sparsity phase; last column: setup in hand iterates.\n");
    std::printf("%-12s %8s %-12s %14s %14s %8s %10s\n", "problem", "n", "f+g+H(low)", "ketrin us", "hand us", "ratio",
                "setup/it");
    for (size_t k = 0; k < rows.size(); ++k) {
        if (std::strcmp(rows[k].quantity, "objective") != 0) continue;
        double ours = 0.0, hand = 0.0, setup = 0.0;
        for (const Row& r : rows)
            if (r.n == rows[k].n && std::strcmp(r.problem_name, rows[k].problem_name) == 0 &&
                !std::strcmp(r.quantity, "setup"))
                setup = r.ketrin_us;
        for (const Row& r : rows)
            if (r.n == rows[k].n && std::strcmp(r.problem_name, rows[k].problem_name) == 0 &&
                (!std::strcmp(r.quantity, "objective") || !std::strcmp(r.quantity, "gradient") ||
                 !std::strcmp(r.quantity, "hess_lower"))) {
                ours += r.ketrin_us;
                hand += r.hand_us;
            }
        std::printf("%-12s %8d %-12s %14.2f %14.2f %8.1f %10.1f\n", rows[k].problem_name, rows[k].n, "", ours,
                    hand, ours / hand, setup / hand);
    }
    std::printf("\nTracked engine memory, bytes per variable (graph, structures, one iterate):\n");
    for (const MemoryRow& r : memory_rows)
        std::printf("%-12s %8d peak %8.0f held %8.0f\n", r.problem_name, r.n, r.peak_per_var, r.held_per_var);
    return 0;
}
