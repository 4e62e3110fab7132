// R result lists built from engine matrices: always fresh copies, so later
// evaluations never change an object already returned to R.
#pragma once

#include "cpp11.hpp"
#include "engine/sparse/csc.h"

namespace ketrin {

// list(data, indices, indptr, shape) with `pointers` row pointers.
SEXP csr_list(const CSR_Matrix* A, int pointers);
// list(rows, cols, nrow, ncol).
SEXP coo_list(const COO_Matrix* A);
cpp11::writable::doubles copy_doubles(const double* values, int count);

}  // namespace ketrin
