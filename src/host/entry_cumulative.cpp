// Cumulative sums and products of an expression's entries.
#include "engine/atoms/cumulative.h"
#include "host/handles.h"
#include "routines.h"

using namespace ketrin;

SEXP kt_cumsum(SEXP x) { return wrap_expr(new_cumsum(unwrap_expr(x))); }
SEXP kt_cumprod(SEXP x) { return wrap_expr(new_cumprod(unwrap_expr(x))); }
