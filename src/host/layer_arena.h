// The model arena as the layer's C code reads it.
//
// A model (an R environment) keeps one row per node in columns: op (a
// string), d1, d2, vec, kind, and each row's arguments (ids of earlier rows)
// and data (what the operator needs besides its arguments). Almost every row
// has at most two arguments and a data of one number, or two integers (a
// variable's block and offset), or none; those are stored in plain columns
// so that a row costs no R object of its own:
//   ak  0, 1, 2: that many arguments, in a1 and a2; 3: in the list `args`
//   dk  0: no data (NULL); 1: one double, in dn; 2: one integer, in di;
//       3: two integers, in di and dj; 4: in the list `data`
// Anything else (a matrix factor, many positions, a named list) is kept as
// given in the list columns, which are lists of chunks of equal length
// (R/model.R: .CHUNK): R's collector rescans at every minor collection each
// old list a new object was stored into, and a single list of a million rows
// made models written as scalar loops quadratic.
#pragma once

#include <climits>

#include "cpp11.hpp"

namespace ketrin {

enum ArgsKind { ARGS_LIST = 3 };
enum DataKind { DATA_NULL = 0, DATA_REAL = 1, DATA_INT = 2, DATA_INT_PAIR = 3, DATA_LIST = 4 };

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

// A row's argument ids, wherever they are kept. `ok` is false when the
// arguments kept in the list are not an integer vector (or not there).
struct RowArgs {
    const int* p = nullptr;  // the list's vector, or null: then buf
    int buf[2] = {0, 0};
    R_xlen_t n = 0;
    bool ok = true;
    int operator[](R_xlen_t k) const { return p ? p[k] : buf[k]; }
};

// A row's integer data (a variable's block and offset, an index's
// positions), wherever it is kept; `ok` is false for any other data.
struct RowInts {
    const int* p = nullptr;
    int buf[2] = {0, 0};
    R_xlen_t n = 0;
    bool ok = false;
    int operator[](R_xlen_t k) const { return p ? p[k] : buf[k]; }
};

// The columns of one arena, looked up once per call. `read` checks the
// types and that every column covers the arena's n rows.
struct ArenaCols {
    SEXP env = R_NilValue;
    int n = 0;
    SEXP op, d1, d2, vec, kind, ak, a1, a2, dk, di, dj, dn, args, data;

    static SEXP find(SEXP m, const char* name) { return Rf_findVarInFrame3(m, Rf_install(name), TRUE); }

    // false when m is not an arena or a column is damaged
    bool read(SEXP m) {
        if (TYPEOF(m) != ENVSXP) return false;
        env = m;
        SEXP nv = find(m, "n");
        if (TYPEOF(nv) != INTSXP || XLENGTH(nv) != 1 || INTEGER(nv)[0] < 0 || INTEGER(nv)[0] == NA_INTEGER)
            return false;
        n = INTEGER(nv)[0];
        struct {
            SEXP* at;
            const char* name;
            SEXPTYPE type;
        } cols[] = {{&op, "op", STRSXP},  {&d1, "d1", INTSXP},   {&d2, "d2", INTSXP}, {&vec, "vec", LGLSXP},
                    {&kind, "kind", INTSXP}, {&ak, "ak", INTSXP}, {&a1, "a1", INTSXP}, {&a2, "a2", INTSXP},
                    {&dk, "dk", INTSXP},  {&di, "di", INTSXP},   {&dj, "dj", INTSXP}, {&dn, "dn", REALSXP}};
        for (auto& c : cols) {
            SEXP v = find(m, c.name);
            if (TYPEOF(v) != c.type || ALTREP(v) || XLENGTH(v) < n) return false;
            *c.at = v;
        }
        args = find(m, "args");
        data = find(m, "data");
        return chunked_rows(args) >= n && chunked_rows(data) >= n;
    }

    // Row id's fields (1 <= id <= n, not checked).
    int d1_of(int id) const { return INTEGER(d1)[id - 1]; }
    int d2_of(int id) const { return INTEGER(d2)[id - 1]; }
    int kind_of(int id) const { return INTEGER(kind)[id - 1]; }
    SEXP op_of(int id) const { return STRING_ELT(op, id - 1); }
    int data_kind(int id) const { return INTEGER(dk)[id - 1]; }

    RowArgs args_of(int id) const {
        RowArgs r;
        int k = INTEGER(ak)[id - 1];
        if (k >= 0 && k <= 2) {
            r.n = k;
            r.buf[0] = INTEGER(a1)[id - 1];
            r.buf[1] = INTEGER(a2)[id - 1];
            return r;
        }
        SEXP v = R_NilValue;
        if (k != ARGS_LIST || !chunked_row(args, id, v) || TYPEOF(v) != INTSXP) {
            r.ok = false;
            return r;
        }
        r.p = INTEGER(v);
        r.n = XLENGTH(v);
        return r;
    }

    // The row's data as one double (kept as a double of length one).
    bool data_real(int id, double& out) const {
        int k = data_kind(id);
        if (k == DATA_REAL) {
            out = REAL(dn)[id - 1];
            return true;
        }
        SEXP v = R_NilValue;
        if (k != DATA_LIST || !chunked_row(data, id, v) || TYPEOF(v) != REALSXP || XLENGTH(v) != 1) return false;
        out = REAL(v)[0];
        return true;
    }

    RowInts data_ints(int id) const {
        RowInts r;
        int k = data_kind(id);
        if (k == DATA_INT || k == DATA_INT_PAIR) {
            r.n = k == DATA_INT ? 1 : 2;
            r.buf[0] = INTEGER(di)[id - 1];
            r.buf[1] = INTEGER(dj)[id - 1];
            r.ok = true;
            return r;
        }
        SEXP v = R_NilValue;
        if (k != DATA_LIST || !chunked_row(data, id, v) || TYPEOF(v) != INTSXP) return r;
        r.p = INTEGER(v);
        r.n = XLENGTH(v);
        r.ok = true;
        return r;
    }

    // The row's data as the R value it was given as (allocates for the
    // rows kept in columns).
    SEXP data_value(int id) const {
        switch (data_kind(id)) {
            case DATA_NULL:
                return R_NilValue;
            case DATA_REAL:
                return Rf_ScalarReal(REAL(dn)[id - 1]);
            case DATA_INT:
                return Rf_ScalarInteger(INTEGER(di)[id - 1]);
            case DATA_INT_PAIR: {
                SEXP v = Rf_allocVector(INTSXP, 2);
                INTEGER(v)[0] = INTEGER(di)[id - 1];
                INTEGER(v)[1] = INTEGER(dj)[id - 1];
                return v;
            }
            default: {
                SEXP v = R_NilValue;
                chunked_row(data, id, v);
                return v;
            }
        }
    }

    // The row's arguments as an integer vector (allocates).
    SEXP args_value(int id) const {
        int k = INTEGER(ak)[id - 1];
        if (k >= 0 && k <= 2) {
            SEXP v = Rf_allocVector(INTSXP, k);
            if (k > 0) INTEGER(v)[0] = INTEGER(a1)[id - 1];
            if (k > 1) INTEGER(v)[1] = INTEGER(a2)[id - 1];
            return v;
        }
        SEXP v = R_NilValue;
        chunked_row(args, id, v);
        return v;
    }
};

}  // namespace ketrin
