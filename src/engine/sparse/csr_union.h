// The pattern of a sum of several CSR matrices of one shape, with a map that
// sends every entry of every part to its position in that pattern: the
// sparsity phase of a sum whose value phase is one scatter-add per part.
#pragma once

#include "engine/sparse/csr.h"

extern "C" {

// New m x n CSR (capacity min(total, m*n), values zeroed) whose row r holds
// the sorted distinct columns of row r of all parts. map receives, part after
// part and within a part in its storage order, the position of each entry in
// the result (offsets[q] is where part q's entries start in map). Cost:
// O(total log m + m + total log(row length)), independent of the number of
// parts times m.
CSR_Matrix* csr_union_alloc(const CSR_Matrix* const* parts, int count, int m, int n,
                            const int* offsets, int* map);

}  // extern "C"
