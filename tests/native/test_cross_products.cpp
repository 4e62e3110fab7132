// Random blocks of every variant (Sparse_Matrix, Permuted_Dense with any kept
// rows and columns, none included, Stacked_PD with disjoint and empty
// blocks) through every operation slot and every product kernel and
// dispatcher, both phases, against independent dense references. Every value
// phase runs twice, the second time with new operand values on the same
// pattern, and must not allocate.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/blocks/cross_products.h"
#include "engine/blocks/dense_products.h"
#include "engine/sparse/row_sums.h"
#include "test_util.h"

// Counts the BLAS's reports of illegal arguments (a zero leading dimension,
// say) while still printing them, so that the harness can require none: the
// reference BLAS prints its complaint and returns without computing.
static int g_blas_argument_errors = 0;
// Defining xerbla_ here replaces the BLAS library's own error routine at link time. name_len is
// the hidden Fortran string length, so %.*s prints the routine name without needing a terminating
// null.
extern "C" void xerbla_(const char* name, const int* info, size_t name_len) {
    ++g_blas_argument_errors;
    std::fprintf(stderr, "BLAS: parameter %d to routine %.*s was incorrect\n", *info, (int)name_len,
                 name);
}

namespace {

// Lets unique_ptr release blocks through free_matrix, so an ASSERT that returns early still frees
// every operand and result.
struct MatrixFree {
    void operator()(Matrix* A) const { free_matrix(A); }
};
using MatrixPtr = std::unique_ptr<Matrix, MatrixFree>;

// kFullPd is a pd that keeps every row and column. It serves only as the dense factor of the
// Kronecker products and as the operand of the block_left slots.
enum Variant { kSparse, kPd, kSpd, kFullPd };

const char* variant_name(Variant v) {
    switch (v) {
        case kSparse:
            return "sparse";
        case kPd:
            return "pd";
        case kSpd:
            return "spd";
        default:
            return "full pd";
    }
}

// The reinterpret_cast is used only on blocks with neither is_pd nor is_spd set, the kSparse
// operands.
Sparse_Matrix* sparse(Matrix* M) { return reinterpret_cast<Sparse_Matrix*>(M); }

// The CSC copy a CSC kernel reads (built on first need, values as refreshed).
const CSC_Matrix* csc(Matrix* M) {
    sparse_matrix_ensure_csc_cache(sparse(M));
    return sparse(M)->csc;
}

// ---- reading blocks independently of their CSR views ----------------------

void add_pd(const Permuted_Dense* P, Dense& D, bool pattern) {
    // Assigns rather than adds: values is row-major with stride n_cols, so kept pair (t, u) reads
    // values[t * n_cols + u]. For example, t = 1, u = 2 and n_cols = 3 read values[5]. Stack
    // blocks own disjoint rows, so their writes never overlap.
    for (int t = 0; t < P->n_rows; ++t)
        for (int u = 0; u < P->n_cols; ++u)
            D(P->rows[t], P->cols[u]) = pattern ? 1.0 : P->values[(size_t)t * P->n_cols + u];
}

// Values (or the 0/1 pattern) of a block, from its own fields.
Dense read_block(Matrix* M, bool pattern = false) {
    // A pd or stack is read from its rows, cols and values, not from its CSR view, so a fault in
    // to_csr cannot hide behind the reference.
    if (!M->is_pd && !M->is_spd) {
        const CSR_Matrix* A = sparse(M)->csr;
        return pattern ? pattern_of(A) : dense_of(A);
    }
    Dense D(M->m, M->n);
    if (M->is_pd) {
        add_pd(as_pd(M), D, pattern);
    } else {
        // Every block of a stack spans the full m x n shape (expect_valid checks this), so D
        // becomes the union of the blocks.
        for (int b = 0; b < as_spd(M)->n_blocks; ++b) add_pd(spd_block(as_spd(M), b), D, pattern);
    }
    return D;
}

// Requires strictly ascending indices in [0, bound). An ASSERT failure returns only from this
// helper, so callers must test HasFatalFailure to stop.
void expect_ascending_in(const int* a, int len, int bound, const char* what) {
    for (int t = 0; t < len; ++t) {
        ASSERT_GE(a[t], 0) << what;
        ASSERT_LT(a[t], bound) << what;
        if (t > 0) {
            ASSERT_LT(a[t - 1], a[t]) << what << " not ascending";
        }
    }
}

void expect_valid_pd(const Permuted_Dense* P) {
    const Matrix& M = P->base;
    ASSERT_TRUE(M.is_pd);
    ASSERT_FALSE(M.is_spd);
    // A pd stores every kept (row, column) pair, zeros included, so nnz is the product of the two
    // counts.
    ASSERT_EQ(M.nnz, P->n_rows * P->n_cols);
    // base.x must alias values, so that generic code writing through x fills the pd.
    ASSERT_EQ(M.x, P->values);
    expect_ascending_in(P->rows, P->n_rows, M.m, "rows");
    expect_ascending_in(P->cols, P->n_cols, M.n, "cols");
    // row_pos is the inverse of rows: the position of r in rows, or -1 when r is not kept. For
    // example, rows {0, 2} with m = 3 give row_pos {0, -1, 1}. col_pos follows the same rule.
    for (int r = 0; r < M.m; ++r) {
        int at = (int)(std::find(P->rows, P->rows + P->n_rows, r) - P->rows);
        ASSERT_EQ(P->row_pos[r], at < P->n_rows ? at : -1) << "row_pos at " << r;
    }
    for (int c = 0; c < M.n; ++c) {
        int at = (int)(std::find(P->cols, P->cols + P->n_cols, c) - P->cols);
        ASSERT_EQ(P->col_pos[c], at < P->n_cols ? at : -1) << "col_pos at " << c;
    }
}

// Structural invariants of a block of any variant.
void expect_valid(Matrix* M) {
    if (M->is_pd) {
        expect_valid_pd(as_pd(M));
    } else if (M->is_spd) {
        Stacked_PD* S = as_spd(M);
        // src_ptr works like CSR offsets into src_idx: it starts at 0 and must not decrease from
        // one block to the next.
        ASSERT_EQ(S->src_ptr[0], 0);
        // owner records which block holds each row, so a second block claiming the same row fails.
        std::vector<int> owner(M->m, -1);
        int offset = 0;
        for (int b = 0; b < S->n_blocks; ++b) {
            const Permuted_Dense* P = spd_block(S, b);
            ASSERT_EQ(P->base.m, M->m);
            ASSERT_EQ(P->base.n, M->n);
            expect_valid_pd(P);
            ASSERT_LE(S->src_ptr[b], S->src_ptr[b + 1]);
            for (int t = 0; t < P->n_rows; ++t) {
                ASSERT_EQ(owner[P->rows[t]], -1) << "blocks share row " << P->rows[t];
                owner[P->rows[t]] = b;
            }
            // Blocks with stored entries must sit back to back in M->x in block order. For
            // example, blocks of 6 and 2 entries start at x and x + 6, and the total of 8 must
            // equal M->nnz. Empty blocks are not placed.
            if (P->base.nnz > 0) {
                ASSERT_EQ(P->values, M->x + offset) << "block " << b << " not in the stack buffer";
                offset += P->base.nnz;
            }
        }
        ASSERT_EQ(offset, M->nnz);
    } else {
        expect_well_formed(sparse(M)->csr);
        ASSERT_EQ(M->x, sparse(M)->csr->x);
        ASSERT_EQ(M->nnz, sparse(M)->csr->nnz);
    }
}

// ---- random blocks ---------------------------------------------------------

// Ascending subset of [0, n): none, all, or each index with probability 1/2.
std::vector<int> random_subset(std::mt19937& rng, int n) {
    std::vector<int> out;
    // Mode 0 gives none, mode 1 gives all, and modes 2 to 4 draw one coin per index, so an empty
    // subset comes up at least one time in five.
    unsigned mode = rng() % 5;
    for (int i = 0; i < n; ++i)
        if (mode == 1 || (mode > 1 && rng() % 2)) out.push_back(i);
    return out;
}

Matrix* new_pd_on(int m, int n, const std::vector<int>& rows, const std::vector<int>& cols,
                  std::mt19937& rng) {
    // One value per kept pair, so a pd with no rows or no columns gets an empty vector.
    std::vector<double> v = random_vector(rng, (int)(rows.size() * cols.size()));
    return new_permuted_dense(m, n, (int)rows.size(), (int)cols.size(), rows.data(), cols.data(),
                              v.data());
}

// A stack of up to three blocks with disjoint rows (some rows in no block,
// some blocks with no rows or no columns).
Matrix* new_random_spd(std::mt19937& rng, int m, int n) {
    // Zero to three blocks; with none the loop below is skipped and the stack has no blocks.
    int nb = (int)(rng() % 4);
    std::vector<std::vector<int>> rows(nb);
    for (int r = 0; r < m && nb > 0; ++r) {
        // owner ranges over [0, nb]; nb means "no block", so each row is left out with probability
        // 1 / (nb + 1).
        int owner = (int)(rng() % (nb + 1));
        if (owner < nb) rows[owner].push_back(r);
    }
    std::vector<Matrix*> blocks;
    for (int b = 0; b < nb; ++b)
        blocks.push_back(new_pd_on(m, n, rows[b], random_subset(rng, n), rng));
    return new_stacked_pd(m, n, nb, blocks.data(), nullptr, nullptr);
}

// A random block of the variant; a pd takes `rows` as its kept rows when given.
MatrixPtr random_block(std::mt19937& rng, Variant v, int m, int n,
                       const std::vector<int>* rows = nullptr) {
    switch (v) {
        case kSparse: {
            // Density 0 gives a sparse block that stores no entries at all.
            static const double densities[] = {0.0, 0.3, 0.7};
            // release() ends the CsrPtr's ownership of the CSR handed to new_sparse_matrix.
            return MatrixPtr(
                new_sparse_matrix(random_csr(rng, m, n, densities[rng() % 3]).release()));
        }
        case kPd:
            return MatrixPtr(
                new_pd_on(m, n, rows ? *rows : random_subset(rng, m), random_subset(rng, n), rng));
        case kSpd:
            return MatrixPtr(new_random_spd(rng, m, n));
        default: {
            std::vector<double> v = random_vector(rng, m * n);
            return MatrixPtr(new_permuted_dense_full(m, n, v.data()));
        }
    }
}

// New values on the block's pattern.
void new_values(std::mt19937& rng, Matrix* M) {
    std::vector<double> v = random_vector(rng, M->nnz);
    // Writes nnz fresh values in storage order and keeps the pattern. For a stack this covers
    // every block, since x is their shared buffer.
    std::copy(v.begin(), v.end(), M->x);
}

// Makes an entry that a value phase misses visible.
void poison(Matrix* M) { std::fill(M->x, M->x + M->nnz, std::numeric_limits<double>::quiet_NaN()); }

// The row set of a pd, or of one block of a stack, to share with the other
// operand so that the equal-index fast paths run; empty when none applies.
std::vector<int> index_set_of(std::mt19937& rng, Matrix* M, bool columns) {
    // A stack with no blocks, or a sparse block, leaves P null, and the callers then pass no
    // shared set.
    const Permuted_Dense* P = nullptr;
    if (M->is_pd) P = as_pd(M);
    if (M->is_spd && as_spd(M)->n_blocks > 0)
        P = spd_block(as_spd(M), (int)(rng() % as_spd(M)->n_blocks));
    if (!P) return {};
    return columns ? std::vector<int>(P->cols, P->cols + P->n_cols)
                   : std::vector<int>(P->rows, P->rows + P->n_rows);
}

// Builds block-diagonal kron(I_k, D): copy j occupies rows j * D.m on and columns j * D.n on. For
// example, k = 2 and D 3 x 2 give 6 x 4, and k = 0 gives 0 x 0.
Dense kron_identity(int k, const Dense& D) {
    Dense K(k * D.m, k * D.n);
    for (int j = 0; j < k; ++j)
        for (int r = 0; r < D.m; ++r)
            for (int c = 0; c < D.n; ++c) K(j * D.m + r, j * D.n + c) = D(r, c);
    return K;
}

// Checks a block's CSR view (taken without allocating) against the reference.
void expect_block(Matrix* R, const CSR_Matrix* V, const Dense& pattern, const Dense& want,
                  bool pattern_may_exceed = false) {
    ASSERT_EQ(V->m, want.m);
    ASSERT_EQ(V->n, want.n);
    // The view must hold every stored slot of R, explicit zeros included, so its nnz matches R's.
    ASSERT_EQ(V->nnz, R->nnz);
    // When the pattern may exceed, R may store positions outside the structural pattern, but every
    // structural nonzero must be stored and the values must still match densely.
    if (!pattern_may_exceed) {
        expect_csr_equals(V, pattern, want, 1e-11);
        return;
    }
    expect_well_formed(V);
    Dense got = pattern_of(V);
    for (size_t k = 0; k < got.a.size(); ++k)
        ASSERT_GE(got.a[k], pattern.a[k]) << "a structural nonzero is not stored";
    expect_dense_near(dense_of(V), want, 1e-11);
}

// ---- products --------------------------------------------------------------

enum Form { kBTDA, kBTA, kBA, kKron };

// d holds the row weights of the weighted forms, and k is the copy count of the Kronecker form.
struct Operands {
    Matrix* B;
    Matrix* A;
    const double* d;
    int k;
};

// alloc runs the pattern phase once and fill runs the value phase into its result. form selects
// the dense reference that both are checked against.
struct ProductCase {
    std::string name;
    Form form;
    Variant b, a;
    Matrix* (*alloc)(const Operands&);
    void (*fill)(const Operands&, Matrix*);
};

std::vector<ProductCase> product_cases() {
    std::vector<ProductCase> cases;
    // Nine operand pairs, each with a weighted and an unweighted BTDA case, plus three BA_pd and
    // three Kronecker cases and nine named kernels: 33 cases in all.
    const Variant kinds[] = {kPd, kSpd, kSparse};
    for (Variant b : kinds)
        for (Variant a : kinds) {
            std::string pair = std::string(variant_name(b)) + "^T " + variant_name(a);
            cases.push_back({"BTDA_matrices " + pair, kBTDA, b, a,
                             [](const Operands& o) { return BTA_matrices_alloc(o.A, o.B); },
                             [](const Operands& o, Matrix* R) {
                                 BTDA_matrices_fill_values(o.A, o.d, o.B, R);
                             }});
            // Null weights must give the plain product, so this case is checked against the
            // unweighted kBTA reference.
            cases.push_back({"BTDA_matrices, no weights, " + pair, kBTA, b, a,
                             [](const Operands& o) { return BTA_matrices_alloc(o.A, o.B); },
                             [](const Operands& o, Matrix* R) {
                                 BTDA_matrices_fill_values(o.A, nullptr, o.B, R);
                             }});
        }
    for (Variant a : kinds) {
        cases.push_back(
            {std::string("BA_pd_matrices pd ") + variant_name(a), kBA, kPd, a,
             [](const Operands& o) { return BA_pd_matrices_alloc(o.B, o.A); },
             [](const Operands& o, Matrix* R) { BA_pd_matrices_fill_values(o.B, o.A, R); }});
        cases.push_back(
            {std::string("BA_dense_kron_matrices ") + variant_name(a), kKron, kFullPd, a,
             [](const Operands& o) { return BA_dense_kron_matrices_alloc(o.B, o.k, o.A); },
             [](const Operands& o, Matrix* R) {
                 BA_dense_kron_matrices_fill_values(o.B, o.k, o.A, R);
             }});
    }
    const std::vector<ProductCase> named = {
        {"BTA_pd_pd", kBTA, kPd, kPd,
         [](const Operands& o) { return BTA_pd_pd_alloc(as_pd(o.B), as_pd(o.A)); },
         [](const Operands& o, Matrix* R) {
             BTA_pd_pd_fill_values(as_pd(o.B), as_pd(o.A), as_pd(R));
         }},
        {"BTA_pd_spd", kBTA, kPd, kSpd,
         [](const Operands& o) { return BTA_pd_spd_alloc(as_pd(o.B), as_spd(o.A)); },
         [](const Operands& o, Matrix* R) {
             BTA_pd_spd_fill_values(as_pd(o.B), as_spd(o.A), as_pd(R));
         }},
        {"BA_spd_csc", kBA, kSpd, kSparse,
         [](const Operands& o) { return BA_spd_csc_alloc(as_spd(o.B), csc(o.A)); },
         [](const Operands& o, Matrix* R) {
             BA_spd_csc_fill_values(as_spd(o.B), csc(o.A), as_spd(R));
         }},
        {"BA_spd_pd", kBA, kSpd, kPd,
         [](const Operands& o) { return BA_spd_pd_alloc(as_spd(o.B), as_pd(o.A)); },
         [](const Operands& o, Matrix* R) {
             BA_spd_pd_fill_values(as_spd(o.B), as_pd(o.A), as_spd(R));
         }},
        {"BA_spd_spd", kBA, kSpd, kSpd,
         [](const Operands& o) { return BA_spd_spd_alloc(as_spd(o.B), as_spd(o.A)); },
         [](const Operands& o, Matrix* R) {
             BA_spd_spd_fill_values(as_spd(o.B), as_spd(o.A), as_spd(R));
         }},
        {"BTA_pd_csr", kBTA, kPd, kSparse,
         [](const Operands& o) { return BTA_pd_csr_alloc(as_pd(o.B), sparse(o.A)->csr); },
         [](const Operands& o, Matrix* R) {
             BTA_pd_csr_fill_values(as_pd(o.B), sparse(o.A)->csr, as_pd(R));
         }},
        {"BTDA_pd_csr", kBTDA, kPd, kSparse,
         [](const Operands& o) { return BTA_pd_csr_alloc(as_pd(o.B), sparse(o.A)->csr); },
         [](const Operands& o, Matrix* R) {
             BTDA_pd_csr_fill_values(as_pd(o.B), o.d, sparse(o.A)->csr, as_pd(R));
         }},
        {"BTA_csr_pd", kBTA, kSparse, kPd,
         [](const Operands& o) { return BTA_csr_pd_alloc(sparse(o.B)->csr, as_pd(o.A)); },
         [](const Operands& o, Matrix* R) {
             BTA_csr_pd_fill_values(sparse(o.B)->csr, as_pd(o.A), as_pd(R));
         }},
        {"BTDA_csr_pd", kBTDA, kSparse, kPd,
         [](const Operands& o) { return BTA_csr_pd_alloc(sparse(o.B)->csr, as_pd(o.A)); },
         [](const Operands& o, Matrix* R) {
             BTDA_csr_pd_fill_values(sparse(o.B)->csr, o.d, as_pd(o.A), as_pd(R));
         }},
    };
    cases.insert(cases.end(), named.begin(), named.end());
    return cases;
}

// The product the case computes, on dense values (or 0/1 patterns).
Dense product_reference(Form form, Matrix* B, Matrix* A, const std::vector<double>& d, int k,
                        bool pattern) {
    // In pattern mode the products multiply 0/1 matrices, so structural positions count even where
    // values cancel, and d is ignored.
    Dense Bd = read_block(B, pattern), Ad = read_block(A, pattern);
    switch (form) {
        case kBTDA:
            return pattern ? pattern_product(dense_transpose(Bd), Ad)
                           : dense_product(dense_transpose(Bd), dense_row_scale(d, Ad));
        case kBTA:
            return pattern ? pattern_product(dense_transpose(Bd), Ad)
                           : dense_product(dense_transpose(Bd), Ad);
        case kBA:
            return pattern ? pattern_product(Bd, Ad) : dense_product(Bd, Ad);
        default: {
            Dense K = kron_identity(k, Bd);
            return pattern ? pattern_product(K, Ad) : dense_product(K, Ad);
        }
    }
}

void check_product(const ProductCase& pc, Matrix* B, Matrix* A, int k, std::mt19937& rng);

void run_product(const ProductCase& pc, std::mt19937& rng) {
    // Sharing happens on one trial in three.
    bool share = rng() % 3 == 0;  // exercise the equal-index fast paths
    // k runs from 0 to 3 and matters only to the Kronecker form; k = 0 gives an empty product.
    int k = (int)(rng() % 4);
    MatrixPtr B, A;
    if (pc.form == kKron) {
        // D is a full pd of at most 3 x 3, and A has one band of B->n rows per copy.
        B = random_block(rng, kFullPd, (int)(rng() % 4), (int)(rng() % 4));
        std::vector<int> copy;
        // Shares copy j's rows with A. For example, k = 3 and B->n = 2 with j = 1 give rows {2,
        // 3}.
        int j = k > 0 ? (int)(rng() % k) : 0;
        for (int c = 0; c < B->n; ++c) copy.push_back(j * B->n + c);
        A = random_block(rng, pc.a, k * B->n, (int)(rng() % 6), share && k > 0 ? &copy : nullptr);
    } else if (pc.form == kBA) {
        B = random_block(rng, pc.b, (int)(rng() % 6), (int)(rng() % 7));
        // In B A the rows of A meet the columns of B, so the shared set is B's kept columns.
        std::vector<int> rows = index_set_of(rng, B.get(), true);
        A = random_block(rng, pc.a, B->n, (int)(rng() % 6),
                         share && !rows.empty() ? &rows : nullptr);
    } else {
        int m = (int)(rng() % 7);
        B = random_block(rng, pc.b, m, (int)(rng() % 6));
        // In B^T A both operands have m rows, so A takes B's kept rows.
        std::vector<int> rows = index_set_of(rng, B.get(), false);
        A = random_block(rng, pc.a, m, (int)(rng() % 6), share && !rows.empty() ? &rows : nullptr);
    }
    check_product(pc, B.get(), A.get(), k, rng);
}

// Both phases of the case on the given operands, the value phase twice (new
// operand values the second time), against the dense reference.
void check_product(const ProductCase& pc, Matrix* B, Matrix* A, int k, std::mt19937& rng) {
    SCOPED_TRACE(testing::Message() << "B " << B->m << " x " << B->n << ", A " << A->m << " x "
                                    << A->n << ", k " << k);
    // d covers the longer of the two row counts, so one vector serves whichever operand a kernel
    // scales, the Kronecker form included.
    std::vector<double> d = random_vector(rng, std::max(B->m, A->m));
    Operands ops{B, A, d.data(), k};
    MatrixPtr R(pc.alloc(ops));
    expect_valid(R.get());
    // The first to_csr builds the view outside the no-allocation region; later calls inside it may
    // only refresh the view.
    R->to_csr(R.get());  // the first call builds the view
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            new_values(rng, B);
            new_values(rng, A);
            d = random_vector(rng, (int)d.size());
            ops.d = d.data();
        }
        // The CSC kernels read each operand's CSC copy, so it is refreshed with the current values
        // before every fill.
        B->refresh_csc_values(B);
        A->refresh_csc_values(A);
        // Any slot the fill skips stays NaN and fails the comparison.
        poison(R.get());
        const CSR_Matrix* V = nullptr;
        EXPECT_NO_ALLOC({
            pc.fill(ops, R.get());
            V = R->to_csr(R.get());
        });
        // The references are recomputed from the current operands and d, so the second round
        // checks the new values.
        expect_block(R.get(), V, product_reference(pc.form, B, A, d, k, true),
                     product_reference(pc.form, B, A, d, k, false));
    }
}

// No BLAS call may be made with an illegal argument (a block that keeps
// rows but no columns must skip its product instead).
class BlockHarness : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Snapshots the global BLAS error count so TearDown can require that this test added none.
        blas_errors_ = g_blas_argument_errors;
    }
    void TearDown() override {
        EXPECT_EQ(g_blas_argument_errors, blas_errors_) << "a BLAS call had an illegal argument";
        EngineTest::TearDown();
    }
    int blas_errors_ = 0;
};

TEST_F(BlockHarness, EveryProductMatchesDenseReference) {
    for (const ProductCase& pc : product_cases()) {
        SCOPED_TRACE(pc.name);
        // Seeded from the case name, so each case sees the same operands wherever it sits in the
        // list.
        std::mt19937 rng(std::hash<std::string>()(pc.name) % 100000);
        for (int trial = 0; trial < 60; ++trial) {
            SCOPED_TRACE(trial);
            run_product(pc, rng);
            // Stops the whole test after the first fatal failure, rather than repeating it in
            // later trials and cases.
            if (HasFatalFailure()) return;
        }
    }
}

// ---- operation slots -------------------------------------------------------

enum SlotOp {
    kDA,
    kATDA,
    kTranspose,
    kIndex,
    kPromote,
    kBroadcast0,
    kBroadcast1,
    kBroadcast2,
    kDiagVec,
    kSumAll,
    kSumAxis0,
    kSumOther,
    kBlockLeftVec,
    kBlockLeftMult
};

const char* slot_name(SlotOp op) {
    // Indexed by SlotOp value, so the order must match the enum.
    static const char* names[] = {
        "copy_sparsity/DA", "ATA/ATDA",    "transpose",           "index",          "promote",
        "broadcast 0",      "broadcast 1", "broadcast 2",         "diag_vec",       "sum_rows -1",
        "sum_rows 0",       "sum_rows 1",  "block_left_mult_vec", "block_left_mult"};
    return names[op];
}

// Result row r of a gather-type slot adds source rows src[r] (a list).
Dense row_map(const Dense& X, int result_m, const std::vector<std::vector<int>>& src,
              bool pattern) {
    // R starts at zero. Values sum the listed source rows, and patterns OR them so duplicates
    // count once. For example, src[0] = {0, 2} makes row 0 equal to X row 0 plus X row 2.
    Dense R(result_m, X.n);
    for (int r = 0; r < result_m; ++r)
        for (int s : src[r])
            for (int c = 0; c < X.n; ++c)
                R(r, c) = pattern ? (R(r, c) || X(s, c)) : R(r, c) + X(s, c);
    return R;
}

struct SlotRun {
    SlotOp op;
    std::vector<int> idx;  // gather indices
    int k = 0, d1 = 1, d2 = 1, p = 0;
    std::vector<double> d;
    std::vector<int> idx_map;
};

// Reference of a matrix-valued slot applied to X.
Dense slot_reference(const SlotRun& s, const Dense& X, bool pattern) {
    std::vector<std::vector<int>> src;
    int m = X.m;
    switch (s.op) {
        case kDA:
            // DA keeps A's pattern, which is what copy_sparsity allocates.
            return pattern ? X : dense_row_scale(s.d, X);
        case kATDA:
            return pattern ? pattern_product(dense_transpose(X), X)
                           : dense_product(dense_transpose(X), dense_row_scale(s.d, X));
        case kTranspose:
            return dense_transpose(X);
        case kIndex:
            // Result row t copies source row idx[t], repeats included: idx {2, 0, 1, 2} gives 4
            // rows.
            for (int r : s.idx) src.push_back({r});
            return row_map(X, (int)s.idx.size(), src, pattern);
        case kPromote:
            // The source has one row (make_run sets m = 1), copied into k result rows.
            src.assign(s.k, {0});
            return row_map(X, s.k, src, pattern);
        case kBroadcast0:
        case kBroadcast1:
        case kBroadcast2:
            // The result has d1 * d2 rows in column-major order r + c * d1. Kind 0 takes source
            // row c, kind 1 takes row r and kind 2 takes row 0. For example, kind 0 with d1 = 2
            // sends source row 1 to rows 2 and 3.
            src.resize(s.d1 * s.d2);
            for (int c = 0; c < s.d2; ++c)
                for (int r = 0; r < s.d1; ++r)
                    src[r + c * s.d1] = {s.op == kBroadcast0 ? c : s.op == kBroadcast1 ? r : 0};
            return row_map(X, s.d1 * s.d2, src, pattern);
        case kDiagVec:
            src.resize(m * m);
            // Source row r lands at r * (m + 1), the diagonal of an m x m matrix in column-major
            // order; every other row stays empty.
            for (int r = 0; r < m; ++r) src[r * (m + 1)] = {r};
            return row_map(X, m * m, src, pattern);
        case kSumAll:
            src.resize(1);
            for (int r = 0; r < m; ++r) src[0].push_back(r);
            return row_map(X, 1, src, pattern);
        case kSumAxis0:
            // Axis 0 sums consecutive groups of d1 rows: m = 6 and d1 = 2 give 3 result rows, with
            // row r going to r / d1.
            src.resize(m / s.d1);
            for (int r = 0; r < m; ++r) src[r / s.d1].push_back(r);
            return row_map(X, m / s.d1, src, pattern);
        case kSumOther:
            src.resize(s.d1);
            // The other axis sums the rows that share r mod d1, giving d1 result rows.
            for (int r = 0; r < m; ++r) src[r % s.d1].push_back(r);
            return row_map(X, s.d1, src, pattern);
        default:
            // The block_left slots never reach this reference, because run_slot handles them
            // itself.
            return X;
    }
}

Matrix* slot_alloc(Matrix* A, SlotRun& s) {
    switch (s.op) {
        case kDA:
            return A->copy_sparsity(A);
        case kATDA:
            return A->ATA_alloc(A);
        case kTranspose:
            return A->transpose_alloc(A);
        case kIndex:
            return A->index_alloc(A, s.idx.data(), (int)s.idx.size());
        case kPromote:
            return A->promote_alloc(A, s.k);
        case kBroadcast0:
            return A->broadcast_alloc(A, 0, s.d1, s.d2);
        case kBroadcast1:
            return A->broadcast_alloc(A, 1, s.d1, s.d2);
        case kBroadcast2:
            return A->broadcast_alloc(A, 2, s.d1, s.d2);
        case kDiagVec:
            return A->diag_vec_alloc(A);
        default:
            // One map entry per stored entry of A, starting at -1, and at least one entry so that
            // data() points at storage even when A is empty.
            s.idx_map.assign(std::max(A->nnz, 1), -1);
            // The sum kinds map to axis -1 for all rows, 0, and 1 for the other axis.
            return A->sum_rows_alloc(A,
                                     s.op == kSumAll     ? -1
                                     : s.op == kSumAxis0 ? 0
                                                         : 1,
                                     s.d1, s.idx_map.data());
    }
}

void slot_fill(Matrix* A, SlotRun& s, Matrix* R) {
    switch (s.op) {
        case kDA:
            A->DA_fill_values(s.d.data(), A, R);
            return;
        case kATDA:
            // The ATDA fill reads A's CSC copy, which must first take A's current values.
            A->refresh_csc_values(A);
            A->ATDA_fill_values(A, s.d.data(), R);
            return;
        case kTranspose:
            A->transpose_fill_values(A, R);
            return;
        case kIndex:
            A->index_fill_values(A, s.idx.data(), (int)s.idx.size(), R);
            return;
        case kPromote:
            A->promote_fill_values(A, R);
            return;
        case kBroadcast0:
            A->broadcast_fill_values(A, 0, s.d1, s.d2, R);
            return;
        case kBroadcast1:
            A->broadcast_fill_values(A, 1, s.d1, s.d2, R);
            return;
        case kBroadcast2:
            A->broadcast_fill_values(A, 2, s.d1, s.d2, R);
            return;
        case kDiagVec:
            A->diag_vec_fill_values(A, R);
            return;
        default:  // a sum has no value slot: its caller accumulates through the map
            // Zeroes R, then adds each A->x[k] into R->x[idx_map[k]], as the alloc filled in the
            // map.
            std::fill(R->x, R->x + R->nnz, 0.0);
            accumulator(A->x, A->nnz, s.idx_map.data(), R->x);
            return;
    }
}

// Shape of the operand and the slot's arguments.
SlotRun make_run(std::mt19937& rng, SlotOp op, int* m, int* n) {
    SlotRun s;
    s.op = op;
    *n = (int)(rng() % 6);
    *m = (int)(rng() % 6);
    switch (op) {
        case kPromote:
            *m = 1;
            s.k = (int)(rng() % 4);
            break;
        case kBroadcast0:
            s.d1 = 1 + (int)(rng() % 3);
            // One source row per result column, so the source has d2 rows.
            s.d2 = *m;
            break;
        case kBroadcast1:
            s.d1 = 1 + (int)(rng() % 4);
            *m = s.d1;
            s.d2 = (int)(rng() % 4);
            break;
        case kBroadcast2:
            *m = 1;
            s.d1 = 1 + (int)(rng() % 3);
            s.d2 = 1 + (int)(rng() % 3);
            break;
        case kSumAxis0:
        case kSumOther:
            s.d1 = 1 + (int)(rng() % 3);
            *m = s.d1 * (int)(rng() % 4);
            break;
        case kIndex: {
            // Zero to six indices drawn with repetition from [0, m); none when m = 0, which leaves
            // nothing to draw from.
            int k = *m > 0 ? (int)(rng() % 7) : 0;
            for (int r = 0; r < k; ++r) s.idx.push_back((int)(rng() % *m));
            break;
        }
        case kBlockLeftVec:
        case kBlockLeftMult:
            // The number of diagonal copies p runs from 0 to 3.
            s.p = (int)(rng() % 4);
            break;
        default:
            break;
    }
    return s;
}

void check_slot(SlotRun& s, Matrix* A, std::mt19937& rng);

void run_slot(SlotOp op, Variant v, std::mt19937& rng) {
    int m, n;
    SlotRun s = make_run(rng, op, &m, &n);
    MatrixPtr A = random_block(rng, v, m, n);
    SCOPED_TRACE(testing::Message() << "A " << m << " x " << n << ", k " << s.k << ", d1 " << s.d1
                                    << ", d2 " << s.d2 << ", p " << s.p);
    if (op == kBlockLeftVec) {
        for (int round = 0; round < 2; ++round) {
            new_values(rng, A.get());
            // y is seeded with -1 so unwritten entries show, and sized at least 1 so data() points
            // at storage when p * m is 0.
            std::vector<double> x = random_vector(rng, s.p * n), y(std::max(s.p * m, 1), -1.0);
            EXPECT_NO_ALLOC(A->block_left_mult_vec(A.get(), x.data(), y.data(), s.p));
            Dense X(s.p * n, 1);
            X.a = x;
            X.a.resize(s.p * n);
            // The reference is kron(I_p, A) times x.
            Dense want = dense_product(kron_identity(s.p, read_block(A.get())), X);
            for (int r = 0; r < s.p * m; ++r) ASSERT_NEAR(y[r], want.a[r], 1e-11) << "at " << r;
        }
        return;
    }
    if (op == kBlockLeftMult) {
        // J has p * n rows to match kron(I_p, A). The sparsity phase runs once and the values
        // phase twice.
        CsrPtr Jr = random_csr(rng, s.p * n, (int)(rng() % 5), 0.4);
        CscPtr J = csc_of(Jr.get());
        CscPtr C(A->block_left_mult_sparsity(A.get(), J.get(), s.p));
        for (int round = 0; round < 2; ++round) {
            new_values(rng, A.get());
            std::vector<double> jv = random_vector(rng, J->nnz);
            std::copy(jv.begin(), jv.end(), J->x);
            // NaN in C exposes any entry the values phase fails to write.
            std::fill(C->x, C->x + C->nnz, std::numeric_limits<double>::quiet_NaN());
            EXPECT_NO_ALLOC(A->block_left_mult_values(A.get(), J.get(), C.get()));
            Dense K = kron_identity(s.p, read_block(A.get()));
            expect_csc_equals(
                C.get(),
                pattern_product(kron_identity(s.p, read_block(A.get(), true)), pattern_of(J.get())),
                dense_product(K, dense_of(J.get())), 1e-11);
        }
        return;
    }
    check_slot(s, A.get(), rng);
}

// Both phases of a matrix-valued slot on A, the value phase twice (new
// values the second time), against the dense reference.
void check_slot(SlotRun& s, Matrix* A, std::mt19937& rng) {
    MatrixPtr R(slot_alloc(A, s));
    expect_valid(R.get());
    R->to_csr(R.get());
    for (int round = 0; round < 2; ++round) {
        if (round == 1) new_values(rng, A);
        // New weights every round, one per row of A.
        s.d = random_vector(rng, A->m);
        poison(R.get());
        const CSR_Matrix* V = nullptr;
        EXPECT_NO_ALLOC({
            slot_fill(A, s, R.get());
            V = R->to_csr(R.get());
        });
        // A^T A, and the sum of all rows, of a dense block without kept
        // rows keep a block of zeros over its columns.
        expect_block(R.get(), V, slot_reference(s, read_block(A, true), true),
                     slot_reference(s, read_block(A), false), s.op == kATDA || s.op == kSumAll);
    }
}

TEST_F(BlockHarness, EverySlotMatchesDenseReference) {
    const SlotOp ops[] = {kDA,         kATDA,       kTranspose,    kIndex,        kPromote,
                          kBroadcast0, kBroadcast1, kBroadcast2,   kDiagVec,      kSumAll,
                          kSumAxis0,   kSumOther,   kBlockLeftVec, kBlockLeftMult};
    for (SlotOp op : ops)
        for (Variant v : {kSparse, kPd, kSpd}) {
            bool block_left = op == kBlockLeftVec || op == kBlockLeftMult;
            // Stacks are skipped for the block_left slots.
            if (block_left && v == kSpd) continue;  // a stack has no such slots
            // The block_left slots use a full pd where a pd is asked for.
            Variant used = block_left && v == kPd ? kFullPd : v;
            SCOPED_TRACE(testing::Message() << slot_name(op) << " on " << variant_name(used));
            // A fixed seed per operation and variant makes every failure reproducible.
            std::mt19937 rng(op * 131 + v);
            for (int trial = 0; trial < 60; ++trial) {
                SCOPED_TRACE(trial);
                run_slot(op, used, rng);
                if (HasFatalFailure()) return;
            }
        }
}

// ---- rules the random operands may miss -----------------------------------

const ProductCase& product_case(const std::string& name) {
    // Built once and searched by name.
    static const std::vector<ProductCase> cases = product_cases();
    for (const ProductCase& pc : cases)
        if (pc.name == name) return pc;
    // A misspelled name throws, so the test fails with that name rather than running the wrong
    // case.
    throw std::runtime_error("no product case " + name);
}

std::vector<int> ints(const int* a, int len) { return std::vector<int>(a, a + len); }

// A pd, and a stack block, that keep rows but no columns (coalescing leaves
// such blocks when all their sources have no columns) through every product
// and slot: their products are empty or zero, and no BLAS call sees a zero
// dimension or leading dimension.
TEST_F(BlockHarness, BlocksWithRowsButNoColumns) {
    std::mt19937 rng(77);
    auto special = [&](Variant v) {
        // The special pd keeps rows {0, 1, 3} and no columns. The special stack has a block with
        // rows {0, 2} and no columns, and one with row {1} and columns {1, 3}.
        if (v == kPd) return MatrixPtr(new_pd_on(4, 4, {0, 1, 3}, {}, rng));
        std::vector<Matrix*> blocks = {new_pd_on(4, 4, {0, 2}, {}, rng),
                                       new_pd_on(4, 4, {1}, {1, 3}, rng)};
        return MatrixPtr(new_stacked_pd(4, 4, 2, blocks.data(), nullptr, nullptr));
    };
    for (const ProductCase& pc : product_cases()) {
        SCOPED_TRACE(pc.name);
        for (int side = 0; side < 2; ++side) {  // the special block as B, then as A
            Variant v = side == 0 ? pc.b : pc.a;
            // Only pd and stack operands can be special, so sparse and full-pd sides are skipped.
            if (v != kPd && v != kSpd) continue;
            MatrixPtr S = special(v), other;
            int k = 0;
            if (pc.form == kKron) {
                other = random_block(rng, kFullPd, 3, 2);
                k = 2;  // A has k * D.n = 4 rows
            } else if (side == 0) {
                // The special 4 x 4 B needs an A of 4 rows for both B^T A and B A.
                other = random_block(rng, pc.a, 4, 3);
            } else {
                // For B A, B needs 4 columns to meet A's rows; for B^T A, B needs A's 4 rows.
                other = random_block(rng, pc.b, pc.form == kBA ? 3 : 4, 4);
            }
            Matrix* B = side == 0 ? S.get() : other.get();
            Matrix* A = side == 0 ? other.get() : S.get();
            check_product(pc, B, A, k, rng);
            if (HasFatalFailure()) return;
        }
    }
    for (Variant v : {kPd, kSpd}) {
        SCOPED_TRACE(variant_name(v));
        MatrixPtr S = special(v);
        std::vector<SlotRun> runs(10);
        const SlotOp ops[] = {kDA,     kATDA,     kTranspose, kIndex,      kDiagVec,
                              kSumAll, kSumAxis0, kSumOther,  kBroadcast0, kBroadcast1};
        for (int r = 0; r < 10; ++r) {
            SlotRun& s = runs[r];
            s.op = ops[r];
            // Index 2 repeats, so the gather also duplicates a row.
            s.idx = {2, 0, 1, 2};
            // Sizes fit the 4-row source. Broadcast 0 needs d2 = 4 source rows, broadcast 1 needs
            // d1 = 4, and the sums use d1 = 2, which divides 4.
            s.d1 = s.op == kBroadcast0 ? 3 : s.op == kBroadcast1 ? 4 : 2;
            s.d2 = s.op == kBroadcast0 ? 4 : 2;
            SCOPED_TRACE(slot_name(s.op));
            check_slot(s, S.get(), rng);
        }
    }
}

// B^T A of a pd and a stack: iwork = {K, W, K + K positions, W columns},
// with K the largest min(block rows, B rows) and W the largest block width
// over all blocks, met or not; dwork holds the three areas.
TEST_F(BlockHarness, PdTimesStackScratchLayout) {
    std::mt19937 rng(3);
    MatrixPtr B(new_pd_on(6, 2, {0, 1, 2, 3}, {0, 1}, rng));
    std::vector<Matrix*> blocks = {new_pd_on(6, 5, {1, 2}, {0, 3, 4}, rng),
                                   new_pd_on(6, 5, {4, 5}, {1}, rng),  // meets no row of B
                                   new_pd_on(6, 5, {0}, {}, rng)};
    MatrixPtr A(new_stacked_pd(6, 5, 3, blocks.data(), nullptr, nullptr));
    MatrixPtr C(BTA_pd_spd_alloc(as_pd(B.get()), as_spd(A.get())));
    Permuted_Dense* c = as_pd(C.get());
    // C's rows are B's kept columns {0, 1}. Its columns are those of the blocks meeting B's rows
    // {0, 1, 2, 3}: only block 0 contributes, since block 1 meets none and block 2 has no columns.
    EXPECT_EQ(ints(c->rows, c->n_rows), std::vector<int>({0, 1}));
    EXPECT_EQ(ints(c->cols, c->n_cols), std::vector<int>({0, 3, 4}));
    // Worked numbers: K = max(min(2, 4), min(2, 4), min(1, 4)) = 2 and W = 3 from block 0, so the
    // length is 2 + 4 + 3.
    ASSERT_EQ(c->iwork_len, 2 + 2 * 2 + 3);
    EXPECT_EQ(c->iwork[0], 2);
    EXPECT_EQ(c->iwork[1], 3);
    // At least (K + W) * 2 + K * W = 16 doubles, with K = 2, W = 3 and B's 2 kept columns.
    EXPECT_GE(c->dwork_len, (uint64_t)((2 + 3) * 2 + 2 * 3));
    check_product(product_case("BTA_pd_spd"), B.get(), A.get(), 0, rng);

    // With no blocks, K and W are both 0, so iwork holds only its two leading words.
    MatrixPtr none(new_stacked_pd(6, 5, 0, nullptr, nullptr, nullptr));
    MatrixPtr E(BTA_pd_spd_alloc(as_pd(B.get()), as_spd(none.get())));
    EXPECT_EQ(as_pd(E.get())->n_cols, 0);
    ASSERT_EQ(as_pd(E.get())->iwork_len, 2);
    EXPECT_EQ(as_pd(E.get())->iwork[0], 0);
    EXPECT_EQ(as_pd(E.get())->iwork[1], 0);
}

// kron(I_k, D) A with no copies gives an empty stack without a template;
// with three copies of which only the second meets A, one block whose
// source is copy 1, and the template is back at copy 0 after the fill.
TEST_F(BlockHarness, KroneckerStacksWithNoOrOneActiveCopy) {
    std::mt19937 rng(9);
    MatrixPtr D = random_block(rng, kFullPd, 3, 2);
    for (Variant v : {kPd, kSparse, kSpd}) {
        SCOPED_TRACE(variant_name(v));
        // With k = 0 copies, A has k * D.n = 0 rows.
        MatrixPtr A0 = random_block(rng, v, 0, 4);
        MatrixPtr E(BA_dense_kron_matrices_alloc(D.get(), 0, A0.get()));
        ASSERT_TRUE(E->is_spd);
        EXPECT_EQ(E->m, 0);
        EXPECT_EQ(E->nnz, 0);
        EXPECT_EQ(as_spd(E.get())->n_blocks, 0);
        EXPECT_EQ(as_spd(E.get())->kron_template, nullptr);
        EXPECT_NO_ALLOC(BA_dense_kron_matrices_fill_values(D.get(), 0, A0.get(), E.get()));

        // A (6 x 4) stores entries only in rows 2 and 3, the columns of copy 1.
        MatrixPtr A;
        if (v == kPd) {
            A.reset(new_pd_on(6, 4, {2, 3}, {0, 2}, rng));
        } else if (v == kSpd) {
            std::vector<Matrix*> blocks = {new_pd_on(6, 4, {2, 3}, {1}, rng),
                                           new_pd_on(6, 4, {}, {0, 3}, rng)};
            A.reset(new_stacked_pd(6, 4, 2, blocks.data(), nullptr, nullptr));
        } else {
            Dense X(6, 4);
            // Rows 2 and 3 are copy 1's, since D has 2 columns.
            X(2, 1) = 1.5, X(3, 0) = -2, X(3, 3) = 0.75;
            A.reset(new_sparse_matrix(csr_of(X).release()));
        }
        // With k = 3 and D 3 x 2, copy 1 covers result rows 3 to 5, the rows expected of the
        // single block.
        MatrixPtr C(BA_dense_kron_matrices_alloc(D.get(), 3, A.get()));
        Stacked_PD* S = as_spd(C.get());
        ASSERT_EQ(S->n_blocks, 1);
        EXPECT_EQ(S->src_idx[S->src_ptr[0]], 1);
        EXPECT_EQ(ints(spd_block(S, 0)->rows, spd_block(S, 0)->n_rows),
                  std::vector<int>({3, 4, 5}));
        A->refresh_csc_values(A.get());
        poison(C.get());
        EXPECT_NO_ALLOC(BA_dense_kron_matrices_fill_values(D.get(), 3, A.get(), C.get()));
        Permuted_Dense* T = S->kron_template;
        // After the fill the template keeps rows 0 to n_rows - 1 and a leading run of columns, the
        // layout of copy 0.
        for (int t = 0; t < T->n_rows; ++t) EXPECT_EQ(T->rows[t], t);
        for (int c = 0; c < T->base.n; ++c) EXPECT_EQ(T->col_pos[c], c < T->n_cols ? c : -1);
        std::vector<double> no_weights;
        expect_csr_equals(C->to_csr(C.get()),
                          product_reference(kKron, D.get(), A.get(), no_weights, 3, true),
                          product_reference(kKron, D.get(), A.get(), no_weights, 3, false), 1e-12);
    }
}

// Pattern rules of the dense products on small explicit operands.
TEST_F(BlockHarness, DenseProductPatterns) {
    std::mt19937 rng(4);
    // B's columns {0, 1} miss A's rows {2, 3}: an empty pd, left untouched.
    MatrixPtr B(new_pd_on(3, 4, {0, 2}, {0, 1}, rng));
    MatrixPtr A(new_pd_on(4, 3, {2, 3}, {0, 1, 2}, rng));
    MatrixPtr C(BA_pd_pd_alloc(as_pd(B.get()), as_pd(A.get())));
    EXPECT_EQ(as_pd(C.get())->n_rows, 0);
    EXPECT_EQ(as_pd(C.get())->n_cols, 0);
    EXPECT_EQ(C->nnz, 0);
    EXPECT_NO_ALLOC(BA_pd_pd_fill_values(as_pd(B.get()), as_pd(A.get()), as_pd(C.get())));

    // B B of a square pd whose columns differ from its rows: both gathers
    // share the one scratch buffer of B.
    MatrixPtr Sq(new_pd_on(4, 4, {0, 1, 3}, {1, 2, 3}, rng));
    check_product(product_case("BA_pd_matrices pd pd"), Sq.get(), Sq.get(), 0, rng);

    // B's kept columns {1, 3}; A's column 0 has rows {0, 2}, column 1 row
    // {1}, column 2 none: only column 1 is kept.
    MatrixPtr P(new_pd_on(2, 4, {0, 1}, {1, 3}, rng));
    CsrPtr rows = csr_of_rows(3, {{0}, {1}, {0}, {}});
    CscPtr S = csc_of(rows.get());
    MatrixPtr R(BA_pd_csc_alloc(as_pd(P.get()), S.get()));
    EXPECT_EQ(ints(as_pd(R.get())->cols, as_pd(R.get())->n_cols), std::vector<int>({1}));

    // B^T A over a CSR A that stores nothing in B's kept rows: no columns.
    CsrPtr far = csr_of_rows(3, {{}, {0, 2}, {}, {1}});
    MatrixPtr Q(new_pd_on(4, 2, {0, 2}, {0, 1}, rng));
    MatrixPtr T(BTA_pd_csr_alloc(as_pd(Q.get()), far.get()));
    EXPECT_EQ(as_pd(T.get())->n_cols, 0);
    EXPECT_NO_ALLOC(BTA_pd_csr_fill_values(as_pd(Q.get()), far.get(), as_pd(T.get())));
}

}  // namespace
