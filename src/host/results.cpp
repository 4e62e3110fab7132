/*
 * Copies engine sparse matrices into new R vectors and named lists: a CSR matrix becomes data,
 * indices, indptr and shape, and a COO matrix becomes rows, cols, nrow and ncol, so nothing
 * returned shares the engine's buffers.
 */
#include "host/results.h"

#include <algorithm>

namespace ketrin {
namespace {

cpp11::writable::integers copy_ints(const int* values, int count) {
    cpp11::writable::integers out(count);
    // With a count of zero the copy is skipped, so a null values pointer is never read.
    if (count > 0) std::copy(values, values + count, INTEGER(out));
    return out;
}

}  // namespace

cpp11::writable::doubles copy_doubles(const double* values, int count) {
    cpp11::writable::doubles out(count);
    if (count > 0) std::copy(values, values + count, REAL(out));
    return out;
}

SEXP csr_list(const CSR_Matrix* A, int pointers) {
    using namespace cpp11::literals;
    // The entry count is the last row pointer: with m = 3 and p = {0, 2, 2, 5}, five values and
    // column indices are copied.
    int nnz = A->p[A->m];
    return cpp11::writable::list({"data"_nm = copy_doubles(A->x, nnz),
                                  "indices"_nm = copy_ints(A->i, nnz),
                                  "indptr"_nm = copy_ints(A->p, pointers),
                                  "shape"_nm = cpp11::writable::integers({A->m, A->n})});
}

SEXP coo_list(const COO_Matrix* A) {
    using namespace cpp11::literals;
    return cpp11::writable::list({"rows"_nm = copy_ints(A->rows, A->nnz),
                                  "cols"_nm = copy_ints(A->cols, A->nnz),
                                  "nrow"_nm = cpp11::as_sexp(A->m),
                                  "ncol"_nm = cpp11::as_sexp(A->n)});
}

}  // namespace ketrin
