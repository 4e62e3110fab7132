// Smooth functions with the user's own derivatives: the engine's user-function
// atom over three R functions (value, gradient, hessian) of a numeric vector,
// each called with the whole array of the child's values, once per pass.
//
// The R functions run inside R_ToplevelExec with an error handler
// (R_tryCatchError): neither an R error nor an interrupt ever longjmps through
// the engine's frames. A failure (an R error, a result that is not numeric,
// has the wrong length or holds NA) is recorded, and its message returned to
// the engine, which fails through its normal path; the host then raises the
// R condition of class ketrin_error_user_function (see
// raise_pending_user_function_error). The R functions are preserved while
// the node lives and released by the node's release hook.
#include <R_ext/Utils.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cpp11.hpp"
#include "engine/atoms/user_function.h"
#include "host/handles.h"
#include "host/user_functions.h"
#include "routines.h"

using namespace ketrin;

namespace {

const char* const kWhich[3] = {"value", "gradient", "hessian"};

// One user function: list(value, gradient, hessian), kept alive by `token`
// (cpp11's preserve list: O(1) release), its name, the last failure message.
struct UserFunction {
    SEXP functions;
    SEXP token;
    std::string name;
    std::string message;
};

// The failure the host raises once the engine has failed with it.
struct Pending {
    bool active = false;
    std::string name, which, detail;
} pending;

bool in_r_code = false;
int deferrals = 0;

// One call of an R function, made in R_ToplevelExec: plain data only (no C++
// object with a destructor lives in a frame R may jump out of).
struct Call {
    SEXP fn;
    const double* x;
    int n;
    double* out;
    bool ok;
    char detail[512];
};

SEXP apply_function(void* data) {
    Call* c = static_cast<Call*>(data);
    SEXP arg = PROTECT(Rf_allocVector(REALSXP, c->n));
    if (c->n > 0) std::memcpy(REAL(arg), c->x, sizeof(double) * (size_t)c->n);
    SEXP call = PROTECT(Rf_lang2(c->fn, arg));
    SEXP result = Rf_eval(call, R_GlobalEnv);
    UNPROTECT(2);
    return result;
}

// The R error's message: the condition's first element.
SEXP on_error(SEXP condition, void* data) {
    Call* c = static_cast<Call*>(data);
    const char* message = "an R error";
    if (TYPEOF(condition) == VECSXP && Rf_xlength(condition) > 0) {
        SEXP m = VECTOR_ELT(condition, 0);
        if (TYPEOF(m) == STRSXP && Rf_xlength(m) > 0 && STRING_ELT(m, 0) != NA_STRING)
            message = Rf_translateCharUTF8(STRING_ELT(m, 0));
    }
    std::snprintf(c->detail, sizeof c->detail, "failed: %s", message);
    return R_NilValue;
}

// The result must be numbers, one per entry, none NA or NaN.
void take_result(SEXP result, Call* c) {
    int type = TYPEOF(result);
    if (type != REALSXP && type != INTSXP) {
        std::snprintf(c->detail, sizeof c->detail, "returned an object of type '%s', not numbers",
                      Rf_type2char(type));
        return;
    }
    R_xlen_t len = Rf_xlength(result);
    if (len != c->n) {
        std::snprintf(c->detail, sizeof c->detail, "returned %lld values for %d entries", (long long)len, c->n);
        return;
    }
    for (int k = 0; k < c->n; ++k) {
        double v = type == REALSXP ? REAL(result)[k] : INTEGER(result)[k] == NA_INTEGER ? NA_REAL
                                                                                       : (double)INTEGER(result)[k];
        if (ISNAN(v)) {
            std::snprintf(c->detail, sizeof c->detail, "returned %s at entry %d (argument %.17g)",
                          R_IsNA(v) ? "NA" : "NaN", k + 1, c->x[k]);
            return;
        }
        c->out[k] = v;
    }
    c->ok = true;
}

void call_in_toplevel(void* data) {
    Call* c = static_cast<Call*>(data);
    c->detail[0] = '\0';
    SEXP result = PROTECT(R_tryCatchError(apply_function, c, on_error, c));
    if (c->detail[0] == '\0') take_result(result, c);
    UNPROTECT(1);
}

// The engine's callback: one R call over the whole array.
const char* evaluate(void* context, int order, const double* x, int n, double* out) {
    UserFunction* f = static_cast<UserFunction*>(context);
    Call c{VECTOR_ELT(f->functions, order), x, n, out, false, {0}};
    in_r_code = true;
    Rboolean completed = R_ToplevelExec(call_in_toplevel, &c);
    in_r_code = false;
    if (completed && c.ok) return nullptr;
    pending.active = true;
    pending.name = f->name;
    pending.which = kWhich[order];
    pending.detail = completed ? c.detail : "was interrupted (or R could not make the call)";
    f->message = "smooth function '" + f->name + "': its " + pending.which + " " + pending.detail;
    return f->message.c_str();
}

void release(void* context) {
    UserFunction* f = static_cast<UserFunction*>(context);
    cpp11::preserved.release(f->token);
    delete f;
}

// The R unwinding of the classed condition, carried through the engine's
// frames as a C++ exception; what() keeps the message for C++ catchers that
// cannot resume R's unwinding (the Ipopt driver reports it as text).
struct user_function_unwind : cpp11::unwind_exception {
    std::string message;
    user_function_unwind(SEXP token, std::string text) : cpp11::unwind_exception(token), message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

}  // namespace

namespace ketrin {

bool inside_user_function() { return in_r_code; }

bool user_function_failure_pending() { return pending.active; }

void raise_pending_user_function_error() {
    if (!pending.active || deferrals > 0) return;
    Pending p = pending;
    pending = Pending();
    std::string text = "smooth function '" + p.name + "': its " + p.which + " " + p.detail;
    in_r_code = true;  // calling handlers run now, in the middle of the engine's pass
    try {
        cpp11::function raise = cpp11::package("ketrin")[".user_function_error"];
        raise(p.name, p.which, p.detail);
    } catch (const cpp11::unwind_exception& e) {
        in_r_code = false;
        throw user_function_unwind(e.token, text);
    } catch (...) {
        in_r_code = false;
        throw;
    }
    in_r_code = false;
}

DeferredUserFunctionErrors::DeferredUserFunctionErrors() { ++deferrals; }

DeferredUserFunctionErrors::~DeferredUserFunctionErrors() {
    if (active_ && --deferrals == 0) pending = Pending();
}

void DeferredUserFunctionErrors::raise() {
    if (!active_) return;
    active_ = false;
    --deferrals;
    raise_pending_user_function_error();
}

}  // namespace ketrin

SEXP kt_smooth_function(SEXP x, SEXP value, SEXP gradient, SEXP hessian, SEXP name) {
    expr* child = unwrap_expr(x);
    const SEXP fns[3] = {value, gradient, hessian};
    for (int k = 0; k < 3; ++k)
        if (!Rf_isFunction(fns[k]))
            cpp11::stop("kt_smooth_function: `%s` must be a function, got an object of type '%s'", kWhich[k],
                        Rf_type2char(TYPEOF(fns[k])));
    if (TYPEOF(name) != STRSXP || Rf_xlength(name) != 1 || STRING_ELT(name, 0) == NA_STRING)
        cpp11::stop("kt_smooth_function: `name` must be a single string");
    cpp11::writable::list functions({value, gradient, hessian});
    UserFunction* f = new UserFunction{functions, R_NilValue, Rf_translateCharUTF8(STRING_ELT(name, 0)), ""};
    try {
        f->token = cpp11::preserved.insert(functions);
    } catch (...) {
        delete f;
        throw;
    }
    // The node owns f from here: release() runs when it is freed, or now if
    // it cannot be made.
    return wrap_expr(new_user_function(child, evaluate, f, release));
}
