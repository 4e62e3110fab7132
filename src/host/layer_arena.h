// The model arena's list columns (`args`, `data`) as the layer keeps them: a
// list of chunks, each a list of the same number of rows (R/model.R: .CHUNK).
// A chunked column keeps R's collector from rescanning a million-row list
// each time a new row is stored into it.
#pragma once

#include "cpp11.hpp"

namespace ketrin {

// Row `id` (1-based) of a chunked column; false when the column does not
// have that row or is not laid out in equal chunks.
inline bool chunked_row(SEXP column, R_xlen_t id, SEXP& out) {
    if (TYPEOF(column) != VECSXP || XLENGTH(column) == 0 || id < 1) return false;
    SEXP first = VECTOR_ELT(column, 0);
    if (TYPEOF(first) != VECSXP || XLENGTH(first) == 0) return false;
    R_xlen_t size = XLENGTH(first), k = id - 1, c = k / size;
    if (c >= XLENGTH(column)) return false;
    SEXP chunk = VECTOR_ELT(column, c);
    if (TYPEOF(chunk) != VECSXP || XLENGTH(chunk) != size) return false;
    out = VECTOR_ELT(chunk, k % size);
    return true;
}

// Rows a chunked column holds (0 when it is not one).
inline R_xlen_t chunked_rows(SEXP column) {
    if (TYPEOF(column) != VECSXP || XLENGTH(column) == 0) return 0;
    SEXP first = VECTOR_ELT(column, 0);
    if (TYPEOF(first) != VECSXP) return 0;
    return XLENGTH(first) * XLENGTH(column);
}

}  // namespace ketrin
