// Sizes past int: every size, nnz and capacity the engine derives from two or
// more factors is formed in 64 bits and refused above INT_MAX with an engine
// failure before anything is allocated for it. Each case builds a cheap
// fixture (a 1 x 1 node whose Jacobian row has 1025 entries, promoted to
// 4194304 rows, say), requires the failure and its message, that the tracked
// bytes come back to where they were, and that no large block was taken on
// the way (the refusal comes first).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/atoms/elementwise.h"
#include "engine/atoms/local.h"
#include "engine/atoms/selection.h"
#include "engine/atoms/shape.h"
#include "engine/blocks/stacked_pd.h"
#include "engine/expr/leaves.h"
#include "engine/sparse/csr_union.h"
#include "engine/sparse/kron.h"
#include "engine/sparse/products.h"
#include "engine/sparse/row_sums.h"
#include "standalone_host.h"
#include "test_nodes.h"
#include "test_util.h"

namespace {

struct MatrixFree {
    void operator()(Matrix* A) const { free_matrix(A); }
};
using MatrixPtr = std::unique_ptr<Matrix, MatrixFree>;

constexpr int kRow = 1025;          // entries of the Jacobian row
constexpr int kRows = 4194304;      // 2^22 copies: 2^22 * 1025 > 2^32
constexpr int kDense = 46341;       // 46341^2 > INT_MAX
constexpr uint64_t kLarge = 256u << 20;  // no case may take this much on the way

std::string too_many(const std::string& where, const std::string& what,
                     const std::string& unit = "entries") {
    return "Error in " + where + ": " + what + " would have more than 2147483647 " + unit + "\n";
}

// Runs op, which must end in the engine failure with the given message;
// the tracked bytes come back to their value before op, the peak stays below
// kLarge above it, and it takes well under the time a 4 GB attempt would.
void expect_refused(const std::function<void()>& op, const std::string& message) {
    uint64_t before = g_allocated_bytes;
    g_peak_bytes = g_allocated_bytes;
    standalone_capture(true);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(op(), EngineExit) << message;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    standalone_capture(false);
    EXPECT_EQ(standalone_take_error(), message);
    EXPECT_EQ(g_allocated_bytes, before) << message << ": tracked memory not released";
    EXPECT_LT(g_peak_bytes - before, kLarge) << message << ": a large block was taken";
    EXPECT_LT(seconds, 20.0) << message;
}

// A 1 x 1 node whose Jacobian is one row of kRow entries: the sum of a
// linear map of a variable of kRow entries.
expr* long_row_node() {
    expr* x = new_variable(kRow, 1, 0, kRow);
    NodeRef hold(x);
    std::vector<std::vector<int>> row(1);
    for (int c = 0; c < kRow; ++c) row[0].push_back(c);
    CsrPtr A = csr_of_rows(kRow, row);
    return new_linear(x, A.get(), nullptr);
}

// Jacobian blocks of each variant holding one row of kRow entries (1 x kRow).
MatrixPtr sparse_row() {
    std::vector<std::vector<int>> row(1);
    for (int c = 0; c < kRow; ++c) row[0].push_back(c);
    return MatrixPtr(new_sparse_matrix(csr_of_rows(kRow, row).release()));
}
MatrixPtr pd_row() { return MatrixPtr(new_permuted_dense_full(1, kRow, nullptr)); }
MatrixPtr spd_row() {
    Matrix* block = new_permuted_dense_full(1, kRow, nullptr);
    return MatrixPtr(new_stacked_pd(1, kRow, 1, &block, nullptr, nullptr));
}

// A CSC whose every column has an entry in every row (m x n, all ones).
CscPtr full_csc(int m, int n) {
    CscPtr J(new_CSC_matrix(m, n, m * n));
    for (int c = 0; c <= n; ++c) J->p[c] = c * m;
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < m; ++r) {
            J->i[(size_t)c * m + r] = r;
            J->x[(size_t)c * m + r] = 1.0;
        }
    return J;
}

using Sizes = EngineTest;

// The reproductions, through the atoms: promote and the three
// broadcast modes of a 1 x 1 node whose Jacobian row has 1025 entries.
TEST_F(Sizes, PromoteAndBroadcastOfALongJacobianRowAreRefused) {
    NodeRef g(long_row_node());
    std::string promoted = too_many("promote_alloc", "the promoted Jacobian");
    std::string broadcast = too_many("broadcast_alloc", "the broadcast Jacobian");
    struct Case {
        const char* name;
        int mode;  // the broadcast mode the case must reach; -1 for promote
        std::function<expr*()> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"promote", -1, [&] { return new_promote(g.node, kRows, 1); }, promoted},
        {"broadcast of a row down", 0, [&] { return new_broadcast(g.node, kRows, 1); },
         broadcast},
        {"broadcast of a column across", 1, [&] { return new_broadcast(g.node, 1, kRows); },
         broadcast},
        {"broadcast of a scalar", 2, [&] { return new_broadcast(g.node, 2048, 2048); },
         broadcast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeRef node(c.make());
        if (c.mode >= 0) {
            ASSERT_EQ(reinterpret_cast<broadcast_expr*>(node.node)->mode, c.mode);
        }
        expect_refused([&] { jacobian_init(node.node); }, c.message);
        EXPECT_EQ(node->jacobian, nullptr) << "a refused phase leaves no Jacobian";
    }
}

// The same refusals at the block level, for every variant.
TEST_F(Sizes, RowOperationsOfEveryVariantAreRefused) {
    std::string promoted = too_many("promote_alloc", "the promoted Jacobian");
    std::string broadcast = too_many("broadcast_alloc", "the broadcast Jacobian");
    for (auto make : {sparse_row, pd_row, spd_row}) {
        MatrixPtr A = make();
        SCOPED_TRACE(A->is_pd ? "pd" : A->is_spd ? "spd" : "sparse");
        Matrix* a = A.get();
        expect_refused([&] { a->promote_alloc(a, kRows); }, promoted);
        expect_refused([&] { a->broadcast_alloc(a, 0, kRows, 1); }, broadcast);
        expect_refused([&] { a->broadcast_alloc(a, 1, 1, kRows); }, broadcast);
        expect_refused([&] { a->broadcast_alloc(a, 2, 2048, 2048); }, broadcast);
        expect_refused([&] { a->broadcast_alloc(a, 2, 65536, 65536); },
                       too_many("broadcast_alloc", "the broadcast Jacobian", "rows"));
    }
    // The Jacobian of diag_vec of a vector of 46341 entries.
    std::vector<std::vector<int>> rows(kDense);
    rows[0] = {0};
    MatrixPtr column(new_sparse_matrix(csr_of_rows(1, rows).release()));
    MatrixPtr pd_column(new_permuted_dense_full(kDense, 1, nullptr));
    for (Matrix* a : {column.get(), pd_column.get()})
        expect_refused([&] { a->diag_vec_alloc(a); },
                       too_many("diag_vec_alloc", "the Jacobian of the diagonal matrix", "rows"));
}

// A dense Hessian of 46341 variables: exp(sum(x)) has the dense Hessian
// J^T J of the 1 x 46341 Jacobian of sum(x). Refused from the row lengths
// alone, before any of its 2^31 entries is looked for.
TEST_F(Sizes, DenseHessianOf46341VariablesIsRefused) {
    uint64_t start = g_allocated_bytes;
    {
        NodeRef x(new_variable(kDense, 1, 0, kDense));
        NodeRef s(new_sum(x.node, -1));
        NodeRef e(new_exp(s.node));
        jacobian_init(e.node);
        // The CSC copy of the child's Jacobian is a cache the product builds
        // on first need and keeps: made here, it is not counted as a leak.
        s->jacobian->refresh_csc_values(s->jacobian);
        expect_refused([&] { wsum_hess_init(e.node); },
                       too_many("ATA_alloc", "the pattern of A^T A"));
        EXPECT_EQ(e->wsum_hess, nullptr);
    }
    EXPECT_EQ(g_allocated_bytes, start);

    // The same product for a dense and a stacked dense Jacobian row.
    MatrixPtr P(new_permuted_dense_full(1, kDense, nullptr));
    expect_refused([&] { P->ATA_alloc(P.get()); }, too_many("ATA_alloc", "the pattern of A^T A"));
    Matrix* block = new_permuted_dense_full(1, kDense, nullptr);
    MatrixPtr S(new_stacked_pd(1, kDense, 1, &block, nullptr, nullptr));
    expect_refused([&] { S->ATA_alloc(S.get()); }, too_many("ATA_alloc", "the pattern of A^T A"));

    // B^T A, A B and the symmetric B A with a dense outer product.
    CscPtr row = full_csc(1, kDense);
    expect_refused([&] { BTA_alloc(row.get(), row.get()); },
                   too_many("BTA_alloc", "the pattern of B^T A"));
    std::vector<std::vector<int>> ones(kDense, std::vector<int>{0});
    CsrPtr column = csr_of_rows(1, ones);
    expect_refused([&] { csr_csc_matmul_alloc(column.get(), row.get()); },
                   too_many("csr_csc_matmul_alloc", "the pattern of A B"));
    // An arrow pattern (row and column 0 full, the diagonal) times a matrix
    // whose every column holds row 0: every column of B A is full.
    std::vector<std::vector<int>> arrow(kDense);
    for (int r = 0; r < kDense; ++r) arrow[0].push_back(r);
    for (int r = 1; r < kDense; ++r) arrow[r] = {0, r};
    CsrPtr B = csr_of_rows(kDense, arrow);
    CscPtr A0(new_CSC_matrix(kDense, kDense, kDense));
    for (int c = 0; c <= kDense; ++c) A0->p[c] = c;
    for (int c = 0; c < kDense; ++c) A0->i[c] = 0;
    expect_refused([&] { symBA_alloc(B.get(), A0.get()); },
                   too_many("symBA_alloc", "the pattern of B A"));
}

// Kronecker, block and convolution kernels: row counts, column counts and
// entry counts of their results.
TEST_F(Sizes, KroneckerBlockAndConvolutionKernelsAreRefused) {
    CsrPtr tall = csr_of_rows(1, std::vector<std::vector<int>>(kRow, std::vector<int>{0}));
    expect_refused([&] { block_diag_repeat_csr(tall.get(), kRows); },
                   too_many("block_diag_repeat_csr", "the block diagonal", "rows"));
    CsrPtr wide = csr_of_rows(kRow, {std::vector<int>{0, 1, 2}});
    expect_refused([&] { block_diag_repeat_csr(wide.get(), kRows); },
                   too_many("block_diag_repeat_csr", "the block diagonal", "columns"));
    CsrPtr full_row = csr_of_rows(3, {std::vector<int>{0, 1, 2}});
    expect_refused([&] { block_diag_repeat_csr(full_row.get(), 1 << 30); },
                   too_many("block_diag_repeat_csr", "the block diagonal", "columns"));
    CsrPtr square = csr_of_rows(2, {std::vector<int>{0, 1}, std::vector<int>{0, 1}});
    expect_refused([&] { block_diag_repeat_csr(square.get(), 1 << 29); },
                   too_many("block_diag_repeat_csr", "the block diagonal"));
    expect_refused([&] { kron_identity_csr(tall.get(), kRows); },
                   too_many("kron_identity_csr", "the Kronecker product", "rows"));

    // (I_p (x) A) J with 2^20 blocks: 2^30 rows fit, 3 * 2^30 entries do not.
    const int p = 1 << 20, m = 1 << 10;
    CscPtr J = full_csc(p, 3);
    CsrPtr A = csr_of_rows(1, std::vector<std::vector<int>>(m, std::vector<int>{0}));
    expect_refused([&] { block_left_multiply_fill_sparsity(A.get(), J.get(), p); },
                   too_many("block_left_multiply_fill_sparsity", "the product"));
    expect_refused([&] { I_kron_A_alloc(m, 1, nullptr, J.get(), p); },
                   too_many("I_kron_A_alloc", "the product"));
    expect_refused([&] { I_kron_A_alloc(4096, 1, nullptr, J.get(), p); },
                   too_many("I_kron_A_alloc", "the product", "rows"));
    // (Y^T (x) I_m) J and (I_k (x) X) J: rows m*k, and rows sharing lists.
    expect_refused([&] { YT_kron_I_alloc(1 << 16, 1, 1 << 16, J.get()); },
                   too_many("YT_kron_I_alloc", "the product", "rows"));
    expect_refused([&] { YT_kron_I_alloc(p, 1, m, J.get()); },
                   too_many("YT_kron_I_alloc", "the product"));
    expect_refused([&] { I_kron_X_alloc(1 << 16, 1, 1 << 16, J.get()); },
                   too_many("I_kron_X_alloc", "the product", "rows"));
    expect_refused([&] { I_kron_X_alloc(m, 1, p, J.get()); },
                   too_many("I_kron_X_alloc", "the product"));
    // The full-convolution matrix of L * N entries.
    expect_refused([&] { conv_matrix_alloc(65536, 65536); },
                   too_many("conv_matrix_alloc", "the convolution matrix"));
    CsrPtr T(conv_matrix_alloc(3, 4));
    EXPECT_EQ(T->m, 6);
    EXPECT_EQ(T->nnz, 12);
    expect_well_formed(T.get());
}

// Sums over many blocks: row pointers that claim 2^30 entries per part are
// refused from the pointers alone (nothing else of the parts is read).
TEST_F(Sizes, SumsOverManyPartsAreRefused) {
    int p[] = {0, 1 << 30};
    CSR_Matrix fake = {p, nullptr, nullptr, 1, 3, 1 << 30};
    const CSR_Matrix* parts[] = {&fake, &fake, &fake};
    int offsets[] = {0, 0, 0};
    expect_refused([&] { csr_union_alloc(parts, 3, 1, 3, offsets, nullptr); },
                   too_many("csr_union_alloc", "the parts together"));

    // A stack whose blocks together pass INT_MAX is refused, and the blocks
    // it was handed are released (here: counted).
    static int released;
    released = 0;
    Matrix fake_block = {};
    fake_block.nnz = 1 << 30;
    fake_block.is_pd = true;
    fake_block.free = [](Matrix*) { ++released; };
    Matrix* blocks[] = {&fake_block, &fake_block, &fake_block};
    expect_refused([&] { new_stacked_pd(4, 4, 3, blocks, nullptr, nullptr); },
                   too_many("new_stacked_pd", "the stack"));
    EXPECT_EQ(released, 3);

    // A dense block of 65536 x 65536 values, before anything is allocated.
    std::vector<int> idx(65536);
    for (int k = 0; k < 65536; ++k) idx[k] = k;
    expect_refused(
        [&] { new_permuted_dense(65536, 65536, 65536, 65536, idx.data(), idx.data(), nullptr); },
        too_many("new_permuted_dense", "a dense block"));
    expect_refused([&] { new_permuted_dense_full(65536, 65536, nullptr); },
                   too_many("new_permuted_dense", "a dense block"));
}

// Constructors whose shapes come from sums of operand sizes.
TEST_F(Sizes, StackedShapesAreRefused) {
    // Operands without rows have no entries but 2^30 columns each.
    NodeRef a(new_variable(0, 1 << 30, 0, 4)), b(new_variable(0, 1 << 30, 0, 4));
    expr* args[] = {a.node, b.node, a.node};
    expect_refused([&] { new_hstack(args, 3, 4); },
                   too_many("new_hstack", "the stacked value", "columns"));
    NodeRef c(new_variable(1 << 30, 0, 0, 4));
    expr* rows[] = {c.node, c.node, c.node};
    expect_refused([&] { new_vstack(rows, 3, 4); },
                   too_many("new_vstack", "the stacked value", "rows"));
}

// The 64-bit count helpers saturate instead of wrapping.
TEST_F(Sizes, CountHelpersSaturate) {
    const int64_t over = ketrin_count_limit + 1;
    EXPECT_EQ(ketrin_count_mul(kRows, kRow), over);
    EXPECT_EQ(ketrin_count_mul(46340, 46340), 46340LL * 46340);
    EXPECT_EQ(ketrin_count_mul(over, over), over);
    EXPECT_EQ(ketrin_count_mul(0, over), 0);
    EXPECT_EQ(ketrin_count_mul(-1, 5), -1);
    EXPECT_EQ(ketrin_count_add(ketrin_count_limit, 1), over);
    EXPECT_EQ(ketrin_count_add(over, over), over);
    EXPECT_EQ(ketrin_count_add(-3, 5), -1);
    EXPECT_EQ(ketrin_int_count(ketrin_count_limit, "x", "y"), 2147483647);
    standalone_capture(true);
    EXPECT_THROW(ketrin_int_count(-1, "f", "a block"), EngineExit);
    EXPECT_EQ(standalone_take_error(), "Error in f: a block would have a negative size\n");
    standalone_capture(false);
    // A byte count that would wrap a size_t is an exhausted heap.
    uint64_t calls = g_alloc_calls;
    EXPECT_EQ(ketrin_alloc_array<double>(SIZE_MAX / 4), nullptr);
    EXPECT_EQ(ketrin_zero_array<double>(SIZE_MAX / 4), nullptr);
    EXPECT_EQ(g_alloc_calls, calls);
}

// Counts up to the limit are accepted: the checks refuse only what an int
// cannot hold.
TEST_F(Sizes, CountsThatFitAreAccepted) {
    MatrixPtr A = sparse_row();
    MatrixPtr R(A->promote_alloc(A.get(), 3));
    EXPECT_EQ(R->nnz, 3 * kRow);
    MatrixPtr B(A->broadcast_alloc(A.get(), 2, 2, 3));
    EXPECT_EQ(B->m, 6);
    EXPECT_EQ(B->nnz, 6 * kRow);
    EXPECT_EQ(promote_nnz(2095103, kRow), 2095103 * kRow);
    EXPECT_EQ(broadcast_nnz(2, 1447, 1447, kRow), 1447 * 1447 * kRow);
}

}  // namespace

// The product of 70,000 entries has 70,000 * 69,999 / 2 Hessian pairs, past
// INT_MAX: refused when it is built, not counted from a saturated product.
TEST_F(Sizes, ProductOfSeventyThousandEntriesIsRefused) {
    NodeRef x(new_variable(70000, 1, 0, 70000));
    expect_refused([&] { NodeRef p(new_prod(x.node)); }, too_many("new_prod", "the product's Hessian pairs"));
}
