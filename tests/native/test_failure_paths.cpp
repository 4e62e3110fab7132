// Engine failures release what they hold. Every constructor and sparsity
// builder runs with its n-th tracked allocation failing, for n = 1, 2, ...
// until it runs through. After each injected failure the tracked bytes come
// back to where they were (for builders that keep no cache: at once; for
// graphs: once the graph is released), the same operation then runs again
// without injection on the same objects and gives what a run without any
// failure gives (so a failure leaves them consistent), and nothing reads or
// frees memory wrongly under ASan.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/atoms/cumulative.h"
#include "engine/atoms/elementwise.h"
#include "engine/atoms/local.h"
#include "engine/atoms/scalar_vector_mult.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/blocks/dense_products.h"
#include "engine/expr/leaves.h"
#include "engine/sparse/csr_union.h"
#include "engine/sparse/kron.h"
#include "engine/sparse/products.h"
#include "engine/sparse/row_sums.h"
#include "standalone_host.h"
#include "test_nodes.h"
#include "test_util.h"

namespace {

using Signature = std::vector<double>;

// One operation under injection. fragile() is the operation; outcome()
// completes it when it failed (running it again, injection off) and
// describes its result; release() frees everything the trial made. exact:
// a failure must leave the tracked bytes exactly as before fragile() (false
// for graphs, whose children may complete their own phases first).
struct Trial {
    std::function<void()> fragile;
    std::function<Signature()> outcome;
    std::function<void()> release;
    bool exact = true;
};

// Appends a block's shape, nnz and dense pattern to a signature.
void describe(Signature& sig, Matrix* M) {
    sig.push_back(M->m);
    sig.push_back(M->n);
    sig.push_back(M->nnz);
    Dense P = pattern_of(M->to_csr(M));
    sig.insert(sig.end(), P.a.begin(), P.a.end());
}

void describe(Signature& sig, const CSR_Matrix* A) {
    sig.push_back(A->m);
    sig.push_back(A->n);
    sig.push_back(A->nnz);
    Dense D = dense_of(A);
    sig.insert(sig.end(), D.a.begin(), D.a.end());
}

void describe(Signature& sig, const CSC_Matrix* A) {
    sig.push_back(A->m);
    sig.push_back(A->n);
    sig.push_back(A->nnz);
    Dense P = pattern_of(A);
    sig.insert(sig.end(), P.a.begin(), P.a.end());
}

void describe(Signature& sig, const COO_Matrix* A) {
    sig.push_back(A->m);
    sig.push_back(A->n);
    sig.push_back(A->nnz);
    for (int k = 0; k < A->nnz; ++k) {
        sig.push_back(A->rows[k]);
        sig.push_back(A->cols[k]);
        sig.push_back(A->x[k]);
    }
}

// A trial of a builder whose result (a block, a CSR, CSC or COO matrix) is
// described above and released by free_result; operands, if any, outlive
// the trial.
template <typename Result, typename Op, typename Free>
Trial kernel_trial(Op op, Free free_result) {
    auto R = std::make_shared<Result*>(nullptr);
    Trial t;
    t.fragile = [=] { *R = op(); };
    t.outcome = [=] {
        if (!*R) *R = op();
        Signature sig;
        describe(sig, *R);
        return sig;
    };
    t.release = [=] { free_result(*R); };
    return t;
}

Trial csr_trial(std::function<CSR_Matrix*()> op) {
    return kernel_trial<CSR_Matrix>(op, free_CSR_matrix);
}
Trial csc_trial(std::function<CSC_Matrix*()> op) {
    return kernel_trial<CSC_Matrix>(op, free_CSC_matrix);
}

// Messages of the injected failures are captured, not printed.
struct Captured {
    Captured() { standalone_capture(true); }
    ~Captured() {
        standalone_capture(false);
        standalone_take_error();
    }
};

// The sweep: a run without injection gives the reference; then the n-th
// allocation fails, for every n until the operation needs fewer.
// KETRIN_SWEEP_VERBOSE=1 prints how many failures each sweep injected.
void sweep(const std::string& name, const std::function<Trial()>& make) {
    SCOPED_TRACE(name);
    Captured captured;
    uint64_t start = g_allocated_bytes;
    Signature want;
    {
        Trial t = make();
        t.fragile();
        want = t.outcome();
        t.release();
    }
    ASSERT_EQ(g_allocated_bytes, start) << "a run without failures leaked";
    int failures = 0;
    for (int n = 1;; ++n) {
        Trial t = make();
        uint64_t before = g_allocated_bytes;
        bool failed = false;
        g_alloc_fail_countdown = n;
        try {
            t.fragile();
        } catch (const EngineExit&) {
            failed = true;
        }
        bool injected = g_alloc_fail_countdown == 0;
        g_alloc_fail_countdown = -1;
        standalone_take_error();
        if (failed) {
            ++failures;
            EXPECT_TRUE(injected) << "allocation " << n << ": a failure that was not injected";
            if (t.exact) {
                EXPECT_EQ(g_allocated_bytes, before) << "allocation " << n << " failing";
            }
        } else {
            EXPECT_FALSE(injected) << "allocation " << n << " returned null without a failure";
        }
        EXPECT_EQ(t.outcome(), want) << "retried after allocation " << n << " failed";
        t.release();
        ASSERT_EQ(g_allocated_bytes, start) << "leak after allocation " << n << " failed";
        if (!failed) break;
        ASSERT_LT(n, 5000) << "no end to the allocations";
    }
    EXPECT_GT(failures, 0) << "the operation allocated nothing";
    if (std::getenv("KETRIN_SWEEP_VERBOSE"))
        std::fprintf(stderr, "%s: %d injected failures\n", name.c_str(), failures);
}

// ---- blocks ------------------------------------------------------------------

using Rows = std::vector<std::vector<int>>;

Matrix* sparse_block(int n, const Rows& rows) {
    return new_sparse_matrix(csr_of_rows(n, rows).release());
}

Matrix* pd_block(int m, int n, std::vector<int> rows, std::vector<int> cols) {
    std::vector<double> values(rows.size() * cols.size());
    for (size_t k = 0; k < values.size(); ++k) values[k] = 1.0 + 0.5 * (double)k;
    return new_permuted_dense(m, n, (int)rows.size(), (int)cols.size(), rows.data(), cols.data(),
                              values.data());
}

// Blocks of each variant, m x n = 6 x 5 unless said otherwise.
enum Variant { kSparse, kPd, kSpd, kFullPd };
const char* variant_name(int v) {
    static const char* names[] = {"sparse", "pd", "spd", "full pd"};
    return names[v];
}

Matrix* block6x5(int v) {
    switch (v) {
        case kSparse:
            return sparse_block(5, {{0, 2}, {}, {1, 2, 4}, {3}, {}, {0, 4}});
        case kPd:
            return pd_block(6, 5, {0, 2, 3}, {1, 2, 4});
        case kSpd: {
            Matrix* blocks[] = {pd_block(6, 5, {0, 3}, {0, 1}), pd_block(6, 5, {2, 5}, {1, 3, 4}),
                                pd_block(6, 5, {4}, {2})};
            return new_stacked_pd(6, 5, 3, blocks, nullptr, nullptr);
        }
        default:
            return new_permuted_dense_full(6, 5, nullptr);
    }
}

// One row (1 x 5): the Jacobian of a scalar.
Matrix* block1x5(int v) {
    switch (v) {
        case kSparse:
            return sparse_block(5, {{0, 3, 4}});
        case kPd:
            return pd_block(1, 5, {0}, {1, 3});
        case kSpd: {
            Matrix* b = pd_block(1, 5, {0}, {0, 2, 4});
            return new_stacked_pd(1, 5, 1, &b, nullptr, nullptr);
        }
        default:
            return new_permuted_dense_full(1, 5, nullptr);
    }
}

// A trial of op on a block made by make_operand: the operand is made and the
// operation run once beforehand, so that caches it keeps on the operand (a
// CSC copy, kernel scratch, a transpose) exist and a failure must leave the
// bytes exactly as they were.
Trial block_trial(std::function<Matrix*()> make_operand, std::function<Matrix*(Matrix*)> op) {
    auto A = std::make_shared<Matrix*>(make_operand());
    auto R = std::make_shared<Matrix*>(nullptr);
    free_matrix(op(*A));
    Trial t;
    t.fragile = [=] { *R = op(*A); };
    t.outcome = [=] {
        if (!*R) *R = op(*A);
        Signature sig;
        describe(sig, *R);
        return sig;
    };
    t.release = [=] {
        free_matrix(*R);
        free_matrix(*A);
    };
    return t;
}

// A trial of op on two blocks.
Trial pair_trial(std::function<Matrix*()> make_a, std::function<Matrix*()> make_b,
                 std::function<Matrix*(Matrix*, Matrix*)> op) {
    auto A = std::make_shared<Matrix*>(make_a());
    auto B = std::make_shared<Matrix*>(make_b());
    auto R = std::make_shared<Matrix*>(nullptr);
    free_matrix(op(*A, *B));
    Trial t;
    t.fragile = [=] { *R = op(*A, *B); };
    t.outcome = [=] {
        if (!*R) *R = op(*A, *B);
        Signature sig;
        describe(sig, *R);
        return sig;
    };
    t.release = [=] {
        free_matrix(*R);
        free_matrix(*A);
        free_matrix(*B);
    };
    return t;
}

using FailurePaths = EngineTest;

Trial matrix_trial(std::function<Matrix*()> op) {
    return kernel_trial<Matrix>(op, [](Matrix* M) { free_matrix(M); });
}

TEST_F(FailurePaths, BlockConstructors) {
    sweep("new_sparse_matrix_alloc",
          [] { return matrix_trial([] { return new_sparse_matrix_alloc(4, 3, 5); }); });
    sweep("new_permuted_dense",
          [] { return matrix_trial([] { return pd_block(6, 5, {1, 4}, {0, 2, 3}); }); });
    sweep("new_permuted_dense_full",
          [] { return matrix_trial([] { return new_permuted_dense_full(3, 4, nullptr); }); });
    sweep("new_stacked_pd", [] {
        return matrix_trial([] {
            Matrix* b0 = nullptr;
            Matrix* b1 = nullptr;
            // The blocks are handed over, so a failure while making the
            // second gives the first back here; once both exist the stack
            // owns them, also when it fails.
            auto release = ketrin_on_failure([&] { free_matrix(b0); });
            b0 = pd_block(6, 5, {0, 3}, {0, 1});
            b1 = pd_block(6, 5, {2, 5}, {1, 3, 4});
            release.dismiss();
            Matrix* blocks[] = {b0, b1};
            return new_stacked_pd(6, 5, 2, blocks, nullptr, nullptr);
        });
    });
}

TEST_F(FailurePaths, RowOperationsOfEveryVariant) {
    for (int v = kSparse; v <= kFullPd; ++v) {
        std::string tag = std::string(" of a ") + variant_name(v) + " block";
        auto b65 = [v] { return block6x5(v); };
        auto b15 = [v] { return block1x5(v); };
        sweep("copy_sparsity" + tag, [=] {
            return block_trial(b65, [](Matrix* A) { return A->copy_sparsity(A); });
        });
        sweep("ATA_alloc" + tag,
              [=] { return block_trial(b65, [](Matrix* A) { return A->ATA_alloc(A); }); });
        sweep("transpose_alloc" + tag, [=] {
            return block_trial(b65, [](Matrix* A) { return A->transpose_alloc(A); });
        });
        sweep("index_alloc" + tag, [=] {
            return block_trial(b65, [](Matrix* A) {
                int idx[] = {5, 2, 2, 0, 4, 3, 1};
                return A->index_alloc(A, idx, 7);
            });
        });
        sweep("promote_alloc" + tag, [=] {
            return block_trial(b15, [](Matrix* A) { return A->promote_alloc(A, 4); });
        });
        // A 6-row Jacobian broadcast from a 1 x 6 row (mode 0) or a 6 x 1
        // column (mode 1); a 1-row one from a scalar (mode 2).
        sweep("broadcast_alloc mode 0" + tag, [=] {
            return block_trial(b65, [](Matrix* A) { return A->broadcast_alloc(A, 0, 3, 6); });
        });
        sweep("broadcast_alloc mode 1" + tag, [=] {
            return block_trial(b65, [](Matrix* A) { return A->broadcast_alloc(A, 1, 6, 2); });
        });
        sweep("broadcast_alloc mode 2" + tag, [=] {
            return block_trial(b15, [](Matrix* A) { return A->broadcast_alloc(A, 2, 2, 3); });
        });
        sweep("diag_vec_alloc" + tag, [=] {
            return block_trial(b65, [](Matrix* A) { return A->diag_vec_alloc(A); });
        });
        for (int axis : {-1, 0, 1}) {
            sweep("sum_rows_alloc axis " + std::to_string(axis) + tag, [=] {
                return block_trial(b65, [axis](Matrix* A) {
                    std::vector<int> map((size_t)A->nnz);
                    return A->sum_rows_alloc(A, axis, axis == 0 ? 3 : 2, map.data());
                });
            });
        }
        // The CSR view is made on first need: a failure leaves none behind,
        // and a later call makes it.
        // A Sparse_Matrix is its own CSR: only the dense variants make a view.
        if (v != kSparse) sweep("to_csr" + tag, [=] {
            auto A = std::make_shared<Matrix*>(block6x5(v));
            auto done = std::make_shared<bool>(false);
            Trial t;
            t.fragile = [=] {
                (*A)->to_csr(*A);
                *done = true;
            };
            t.outcome = [=] {
                Signature sig;
                describe(sig, (*A)->to_csr(*A));
                return sig;
            };
            t.release = [=] { free_matrix(*A); };
            return t;
        });
        if (v != kSpd) {
            sweep("block_left_mult_sparsity" + tag, [=] {
                auto A = std::make_shared<Matrix*>(block6x5(v));
                auto J = std::make_shared<CSC_Matrix*>(nullptr);
                {
                    std::mt19937 rng(7);
                    CsrPtr Jr = random_csr(rng, 3 * 5, 4, 0.4);
                    *J = csc_of(Jr.get()).release();
                }
                auto R = std::make_shared<CSC_Matrix*>(nullptr);
                free_CSC_matrix((*A)->block_left_mult_sparsity(*A, *J, 3));
                Trial t;
                t.fragile = [=] { *R = (*A)->block_left_mult_sparsity(*A, *J, 3); };
                t.outcome = [=] {
                    if (!*R) *R = (*A)->block_left_mult_sparsity(*A, *J, 3);
                    Signature sig;
                    describe(sig, *R);
                    return sig;
                };
                t.release = [=] {
                    free_CSC_matrix(*R);
                    free_CSC_matrix(*J);
                    free_matrix(*A);
                };
                return t;
            });
        }
    }
}

TEST_F(FailurePaths, SumsAndCoalescing) {
    for (int v = kSparse; v <= kFullPd; ++v) {
        sweep(std::string("sum_matrices_pattern_alloc with a ") + variant_name(v), [=] {
            return pair_trial([v] { return block6x5(v); },
                              [] { return sparse_block(5, {{1}, {0, 4}, {}, {3}, {2}, {}}); },
                              [](Matrix* A, Matrix* B) { return sum_matrices_pattern_alloc(A, B); });
        });
    }
    // Overlapping blocks coalesce into groups of rows.
    sweep("coalesce_spd_alloc", [] {
        return block_trial(
            [] {
                Matrix* blocks[] = {pd_block(6, 5, {0, 1, 3}, {0, 1}),
                                    pd_block(6, 5, {1, 2, 3}, {1, 3}),
                                    pd_block(6, 5, {3, 5}, {2, 4})};
                return new_stacked_pd(6, 5, 3, blocks, nullptr, nullptr);
            },
            [](Matrix* S) { return coalesce_spd_alloc(as_spd(S)); });
    });
}

// Every product kernel through its dispatcher, for every pair of variants.
TEST_F(FailurePaths, ProductKernels) {
    for (int a = kSparse; a <= kFullPd; ++a)
        for (int b = kSparse; b <= kFullPd; ++b) {
            std::string pair = std::string(variant_name(b)) + "^T " + variant_name(a);
            sweep("BTA_matrices_alloc " + pair, [=] {
                return pair_trial([a] { return block6x5(a); }, [b] { return block6x5(b); },
                                  [](Matrix* A, Matrix* B) { return BTA_matrices_alloc(A, B); });
            });
        }
    for (int a = kSparse; a <= kFullPd; ++a) {
        // B (4 x 6) times A (6 x 5).
        for (int b : {kPd, kFullPd}) {
            sweep(std::string("BA_pd_matrices_alloc ") + variant_name(b) + " " + variant_name(a),
                  [=] {
                      return pair_trial(
                          [a] { return block6x5(a); },
                          [b] {
                              return b == kPd ? pd_block(4, 6, {0, 3}, {0, 2, 3, 5})
                                              : new_permuted_dense_full(4, 6, nullptr);
                          },
                          [](Matrix* A, Matrix* B) { return BA_pd_matrices_alloc(B, A); });
                  });
        }
        // kron(I_3, K) with K 2 x 2 times A (6 x 5).
        sweep(std::string("BA_dense_kron_matrices_alloc ") + variant_name(a), [=] {
            return pair_trial(
                [a] { return block6x5(a); }, [] { return new_permuted_dense_full(2, 2, nullptr); },
                [](Matrix* A, Matrix* K) { return BA_dense_kron_matrices_alloc(K, 3, A); });
        });
    }
}

// ---- sparse kernels --------------------------------------------------------

TEST_F(FailurePaths, SparseKernels) {
    // Operands made once for the whole test (their bytes are part of every
    // trial's start).
    std::mt19937 rng(11);
    CsrPtr A = random_csr(rng, 7, 6, 0.4), B = random_csr(rng, 7, 5, 0.4);
    CsrPtr S = random_csr(rng, 6, 6, 0.3);
    CscPtr Ac = csc_of(A.get()), Bc = csc_of(B.get());
    // A symmetric pattern for symBA.
    Dense sym = pattern_of(S.get());
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) sym(r, c) = sym(r, c) + sym(c, r) + (r == c);
    CsrPtr Sym = csr_of(sym);
    CscPtr J = csc_of(random_csr(rng, 12, 5, 0.4).get());

    sweep("ATA_alloc", [&] { return csr_trial([&] { return ATA_alloc(Ac.get()); }); });
    sweep("BTA_alloc", [&] { return csr_trial([&] { return BTA_alloc(Ac.get(), Bc.get()); }); });
    CsrPtr S7 = random_csr(rng, 5, 7, 0.4);
    CscPtr Sc = csc_of(S.get());
    sweep("csr_csc_matmul_alloc",
          [&] { return csr_trial([&] { return csr_csc_matmul_alloc(S7.get(), Ac.get()); }); });
    sweep("symBA_alloc",
          [&] { return csc_trial([&] { return symBA_alloc(Sym.get(), Sc.get()); }); });
    sweep("AT_alloc", [&] {
        return csr_trial([&] {
            std::vector<int> work(6);
            return AT_alloc(A.get(), work.data());
        });
    });
    sweep("transpose", [&] {
        return csr_trial([&] {
            std::vector<int> work(6);
            return transpose(A.get(), work.data());
        });
    });
    sweep("new_csr", [&] { return csr_trial([&] { return new_csr(A.get()); }); });
    sweep("new_csr_copy_sparsity",
          [&] { return csr_trial([&] { return new_csr_copy_sparsity(A.get()); }); });
    sweep("csr_to_csc_alloc", [&] {
        return csc_trial([&] {
            std::vector<int> work(6);
            return csr_to_csc_alloc(A.get(), work.data());
        });
    });
    sweep("csc_to_csr_alloc", [&] {
        return csr_trial([&] {
            std::vector<int> work(7);
            return csc_to_csr_alloc(Ac.get(), work.data());
        });
    });
    sweep("block_diag_repeat_csr",
          [&] { return csr_trial([&] { return block_diag_repeat_csr(A.get(), 3); }); });
    sweep("kron_identity_csr",
          [&] { return csr_trial([&] { return kron_identity_csr(A.get(), 3); }); });
    sweep("conv_matrix_alloc", [&] { return csr_trial([&] { return conv_matrix_alloc(4, 5); }); });
    CsrPtr small = random_csr(rng, 3, 4, 0.5);
    sweep("block_left_multiply_fill_sparsity", [&] {
        return csc_trial([&] { return block_left_multiply_fill_sparsity(small.get(), J.get(), 3); });
    });
    sweep("I_kron_A_alloc",
          [&] { return csc_trial([&] { return I_kron_A_alloc(2, 4, nullptr, J.get(), 3); }); });
    sweep("YT_kron_I_alloc",
          [&] { return csr_trial([&] { return YT_kron_I_alloc(4, 2, 3, J.get()); }); });
    sweep("I_kron_X_alloc",
          [&] { return csr_trial([&] { return I_kron_X_alloc(3, 4, 3, J.get()); }); });
    sweep("csr_union_alloc", [&] {
        return csr_trial([&] {
            const CSR_Matrix* parts[] = {A.get(), A.get()};
            int offsets[] = {0, A->nnz};
            std::vector<int> map((size_t)(2 * A->nnz));
            return csr_union_alloc(parts, 2, 7, 6, offsets, map.data());
        });
    });
    sweep("sum_4_csr_alloc", [&] {
        auto maps = std::make_shared<std::vector<int*>>(4, nullptr);
        Trial t = csr_trial([&, maps] {
            for (int*& m : *maps) {
                ketrin_free(m);
                m = nullptr;
            }
            return sum_4_csr_alloc(A.get(), A.get(), A.get(), A.get(), maps->data());
        });
        auto release = t.release;
        t.release = [=] {
            release();
            for (int* m : *maps) ketrin_free(m);
        };
        return t;
    });
    sweep("new_COO_matrix", [&] {
        return kernel_trial<COO_Matrix>([&] { return new_COO_matrix(A.get()); }, free_COO_matrix);
    });
    sweep("new_COO_matrix_lower_triangular", [&] {
        return kernel_trial<COO_Matrix>([&] { return new_COO_matrix_lower_triangular(S.get()); },
                                        free_COO_matrix);
    });
    // The union of sorted lists leaves its destination whole on a failure.
    sweep("sorted_union_int_arrays", [&] {
        auto list = std::make_shared<int_list*>(ketrin_must(new_int_list(1)));
        Trial t;
        int a[] = {1, 4, 9}, b[] = {2, 4, 5, 11}, c[] = {0, 11};
        auto run = [=]() mutable {
            int* arrays[] = {a, b, c};
            int lens[] = {3, 4, 2};
            sorted_union_int_arrays(arrays, lens, 3, *list);
        };
        t.fragile = run;
        t.outcome = [=]() mutable {
            run();
            return Signature((*list)->data, (*list)->data + (*list)->len);
        };
        t.release = [=] { free_int_list(*list); };
        t.exact = false;  // the destination keeps the room it grew to
        return t;
    });
}

// ---- atoms -------------------------------------------------------------------

constexpr int kVars = 16;

// Children of the atoms under test: variables X (3 x 3), r (1 x 3), c (3 x 1)
// and z (1 x 1) over 16 variables, nonlinear nodes over them, parameters and
// a linear map. Each is held once by the set and given back by release().
struct Kids {
    expr *X, *r, *c, *z, *eX, *seX, *ec, *er, *ez, *p, *Q, *LX;
    std::vector<expr*> all() const { return {X, r, c, z, eX, seX, ec, er, ez, p, Q, LX}; }
};

std::shared_ptr<Kids> make_kids() {
    auto k = std::make_shared<Kids>();
    k->X = new_variable(3, 3, 0, kVars);
    k->r = new_variable(1, 3, 9, kVars);
    k->c = new_variable(3, 1, 12, kVars);
    k->z = new_variable(1, 1, 15, kVars);
    k->eX = new_exp(k->X);
    k->seX = new_sin(k->eX);
    k->ec = new_exp(k->c);
    k->er = new_exp(k->r);
    k->ez = new_exp(k->z);
    double pv = 1.5, qv[9] = {1, -2, 0.5, 3, 1, -1, 2, 0.25, -0.5};
    k->p = new_parameter(1, 1, -1, kVars, &pv);
    k->Q = new_parameter(3, 3, -1, kVars, qv);
    std::mt19937 rng(5);
    k->LX = random_linear(rng, k->X, 4, 0.5);
    for (expr* n : k->all()) expr_retain(n);
    return k;
}

void release_kids(const Kids& k) {
    for (expr* n : k.all()) free_expr(n);
}

// Value, Jacobian and weighted Hessian of a root after its sparsity phases
// (run here when not done) and one evaluation.
Signature evaluate_signature(expr* root) {
    std::vector<double> x(kVars), w((size_t)root->size);
    for (int k = 0; k < kVars; ++k) x[k] = 0.6 + 0.05 * k;
    for (int k = 0; k < root->size; ++k) w[k] = 1.0 - 0.3 * k;
    evaluate_root(root, x, w);
    Signature sig(root->value, root->value + root->size);
    describe(sig, root->jacobian->to_csr(root->jacobian));
    describe(sig, root->wsum_hess->to_csr(root->wsum_hess));
    return sig;
}

using Build = std::function<expr*(const Kids&)>;

// The constructor under injection: a failed one leaves nothing behind and
// gives back the references it took.
Trial constructor_trial(Build build) {
    auto kids = make_kids();
    auto root = std::make_shared<expr*>(nullptr);
    auto construct = [=] {
        expr* node = build(*kids);
        // Elementwise constructors report an exhausted heap with null.
        if (!node) ketrin_fail("null node\n");
        expr_retain(node);
        *root = node;
    };
    Trial t;
    t.fragile = construct;
    t.outcome = [=] {
        if (!*root) construct();
        return evaluate_signature(*root);
    };
    t.release = [=] {
        free_expr(*root);
        release_kids(*kids);
    };
    return t;
}

// The sparsity phases under injection on a finished graph: a failed phase
// leaves the node's blocks null or complete, so running it again works.
Trial phase_trial(Build build) {
    auto kids = make_kids();
    auto root = std::make_shared<expr*>(build(*kids));
    expr_retain(*root);
    Trial t;
    t.fragile = [=] {
        jacobian_init(*root);
        wsum_hess_init(*root);
    };
    t.outcome = [=] { return evaluate_signature(*root); };
    t.release = [=] {
        free_expr(*root);
        release_kids(*kids);
    };
    t.exact = false;  // the children's phases may complete before a failure
    return t;
}

struct AtomCase {
    const char* name;
    Build build;
};

const std::vector<AtomCase>& atom_cases() {
    static const std::vector<AtomCase> cases = {
        {"exp of a variable", [](const Kids& k) { return new_exp(k.X); }},
        {"exp of an affine map", [](const Kids& k) { return new_exp(k.LX); }},
        {"sin of exp", [](const Kids& k) { return new_sin(k.eX); }},
        {"power", [](const Kids& k) { return new_power(k.eX, 3.0); }},
        {"log of a variable", [](const Kids& k) { return new_log(k.X); }},
        {"log of a nonlinear node", [](const Kids& k) { return new_log(k.eX); }},
        {"neg", [](const Kids& k) { return new_neg(k.seX); }},
        {"reshape", [](const Kids& k) { return new_reshape(k.seX, 9, 1); }},
        {"promote", [](const Kids& k) { return new_promote(k.ez, 3, 2); }},
        {"broadcast of a row", [](const Kids& k) { return new_broadcast(k.er, 2, 3); }},
        {"broadcast of a column", [](const Kids& k) { return new_broadcast(k.ec, 3, 2); }},
        {"broadcast of a scalar", [](const Kids& k) { return new_broadcast(k.ez, 2, 2); }},
        {"sum of all", [](const Kids& k) { return new_sum(k.seX, -1); }},
        {"sum of columns", [](const Kids& k) { return new_sum(k.seX, 0); }},
        {"sum of rows", [](const Kids& k) { return new_sum(k.seX, 1); }},
        {"trace", [](const Kids& k) { return new_trace(k.seX); }},
        {"transpose", [](const Kids& k) { return new_transpose(k.seX); }},
        {"diag_vec", [](const Kids& k) { return new_diag_vec(k.ec); }},
        {"index with repeats",
         [](const Kids& k) {
             int idx[] = {4, 0, 4, 8};
             return new_index(k.seX, 2, 2, idx, 4);
         }},
        {"diag_mat", [](const Kids& k) { return new_diag_mat(k.seX); }},
        {"upper_tri", [](const Kids& k) { return new_upper_tri(k.seX); }},
        {"hstack",
         [](const Kids& k) {
             expr* args[] = {k.seX, k.ec, k.X, k.ec};
             return new_hstack(args, 4, kVars);
         }},
        {"vstack",
         [](const Kids& k) {
             expr* args[] = {k.seX, k.er, k.r};
             return new_vstack(args, 3, kVars);
         }},
        {"scalar_mult", [](const Kids& k) { return new_scalar_mult(k.p, k.seX); }},
        {"vector_mult", [](const Kids& k) { return new_vector_mult(k.Q, k.seX); }},
        {"sin of a sum of columns",
         [](const Kids& k) {
             expr* s = new_sum(k.seX, 0);
             NodeRef hold(s);
             return new_sin(s);
         }},
        {"exp of a transposed hstack",
         [](const Kids& k) {
             expr* args[] = {k.eX, k.ec};
             expr* h = new_hstack(args, 2, kVars);
             NodeRef hold_h(h);
             expr* t = new_transpose(h);
             NodeRef hold_t(t);
             return new_exp(t);
         }},
    };
    return cases;
}

TEST_F(FailurePaths, AtomConstructors) {
    for (const AtomCase& c : atom_cases())
        sweep(std::string("constructing ") + c.name, [&] { return constructor_trial(c.build); });
}

TEST_F(FailurePaths, AtomSparsityPhases) {
    for (const AtomCase& c : atom_cases())
        sweep(std::string("sparsity phases of ") + c.name, [&] { return phase_trial(c.build); });
}

// The problem's sparsity phases (Jacobian, the reverse-mode Hessian plan,
// the coordinate forms) under injection, over the atoms described by local
// Jacobians mixed with the others: a failure releases what the phase made,
// and a retry builds the same structures and values.
Trial problem_trial(std::function<expr*(const Kids&)> build) {
    auto kids = make_kids();
    auto prob = std::make_shared<problem*>(nullptr);
    expr* root = build(*kids);
    expr* cons[] = {root};
    *prob = new_problem(new_sum(new_power(root, 2), -1), cons, 1, false);
    Trial t;
    t.fragile = [=] {
        problem_init_derivatives(*prob);
        problem_init_jacobian_coo(*prob);
        problem_init_hessian_coo_lower_triangular(*prob);
    };
    t.outcome = [=] {
        problem* P = *prob;
        problem_init_derivatives(P);
        std::vector<double> x(kVars), w(P->total_constraint_size, 0.5);
        for (int k = 0; k < kVars; ++k) x[k] = 0.2 + 0.03 * k;
        Signature sig;
        sig.push_back(problem_objective_forward(P, x.data()));
        problem_constraint_forward(P, x.data());
        problem_gradient(P);
        problem_jacobian(P);
        problem_hessian(P, 1.0, w.data());
        sig.insert(sig.end(), P->gradient, P->gradient + kVars);
        describe(sig, P->jacobian);
        sig.insert(sig.end(), P->jacobian->x, P->jacobian->x + P->jacobian->nnz);
        describe(sig, P->lagrangian_hessian);
        sig.insert(sig.end(), P->lagrangian_hessian->x, P->lagrangian_hessian->x + P->lagrangian_hessian->nnz);
        return sig;
    };
    t.release = [=] {
        free_problem(*prob);
        release_kids(*kids);
    };
    t.exact = false;  // node Jacobians completed before a failure stay built
    return t;
}

// Chained Rosenbrock over strips of 2 (nodes kept strip by strip, whose
// value arrays the first problem gives back), then a second problem over the
// same nodes, which makes those arrays again: a failure in either leaves
// every node with its array or marked given back, and a retry gives the same
// values and gradients.
TEST_F(FailurePaths, ProblemsOverNodesWhoseValueArraysWereGivenBack) {
    struct StripsOfTwo {
        int saved = ketrin_forward_strip;
        StripsOfTwo() { ketrin_forward_strip = 2; }
        ~StripsOfTwo() { ketrin_forward_strip = saved; }
    };
    sweep("two problems over chained Rosenbrock", [] {
        const int n = 9, m = n - 1;
        std::vector<int> lead_idx(m), lag_idx(m);
        for (int i = 0; i < m; ++i) lead_idx[i] = i, lag_idx[i] = i + 1;
        std::vector<double> ones(m, 1.0);
        expr* x = new_variable(n, 1, 0, n);
        expr* lead = new_index(x, m, 1, lead_idx.data(), m);
        expr* lag = new_index(x, m, 1, lag_idx.data(), m);
        expr* minus = new_neg(new_power(lead, 2.0));
        expr* valley = new_add(lag, minus);
        expr* offset = new_add(new_parameter(m, 1, -1, n, ones.data()), new_neg(lead));
        expr* f = new_sum(new_add(new_power(valley, 2.0), new_power(offset, 2.0)), -1);
        expr* g = new_sum(new_exp(minus), -1);
        expr_retain(f);
        expr_retain(g);
        auto probs = std::make_shared<std::vector<problem*>>(2, nullptr);
        auto make = [=] {
            // (new_problem returns null when its first allocation fails)
            if (!(*probs)[0]) (*probs)[0] = ketrin_must(new_problem(f, nullptr, 0, false));
            if (!(*probs)[1]) (*probs)[1] = ketrin_must(new_problem(g, nullptr, 0, false));
        };
        Trial t;
        t.fragile = [=] {
            StripsOfTwo strips;
            make();
        };
        t.outcome = [=] {
            {
                StripsOfTwo strips;
                make();
            }
            std::vector<double> pt(n);
            for (int k = 0; k < n; ++k) pt[k] = 0.3 + 0.05 * k;
            Signature sig;
            for (problem* P : *probs) {
                problem_init_derivatives(P);
                sig.push_back(problem_objective_forward(P, pt.data()));
                problem_gradient(P);
                sig.insert(sig.end(), P->gradient, P->gradient + n);
            }
            return sig;
        };
        t.release = [=] {
            for (problem* P : *probs) free_problem(P);
            free_expr(f);
            free_expr(g);
        };
        t.exact = false;  // arrays made again before a failure stay made
        return t;
    });
}

TEST_F(FailurePaths, ProblemSparsityPhasesOverOperatorAtoms) {
    std::vector<AtomCase> cases = {
        {"elementwise_mult", [](const Kids& k) { return new_elementwise_mult(k.seX, k.eX); }},
        {"matmul", [](const Kids& k) { return new_matmul(k.seX, k.eX); }},
        {"quad_form", [](const Kids& k) {
             double q[9] = {2, 1, 0, 1, 3, 1, 0, 1, 4};
             return new_quad_form_dense(k.ec, 3, q, nullptr);
         }},
        {"left_matmul by a parameter", [](const Kids& k) { return new_left_matmul_dense(k.Q, k.seX, 3, 3, nullptr); }},
        {"prod", [](const Kids& k) { return new_prod(k.eX); }},
        {"kron", [](const Kids& k) {
             int active[] = {0, 4, 8};
             return new_left_kron(k.Q, k.ec, 3, 3, 3, 1, active, 3);
         }},
        {"convolve", [](const Kids& k) { return new_convolve(k.Q, k.ec); }},
        {"the elementwise atoms in reverse mode", [](const Kids& k) { return new_exp(new_sum(k.seX, 0)); }},
        {"cumsum", [](const Kids& k) { return new_cumsum(k.seX); }},
        {"cumprod", [](const Kids& k) { return new_cumprod(k.seX); }},
    };
    for (const AtomCase& c : cases)
        sweep(std::string("problem phases over ") + c.name, [&] { return problem_trial(c.build); });
}

}  // namespace
