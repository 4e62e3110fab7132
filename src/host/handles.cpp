#include "host/handles.h"

#include <algorithm>
#include <unordered_map>

namespace ketrin {
namespace {

// Live handles made by this layer, by the identity of their R object.
std::unordered_map<SEXP, HandleKind>& registry() {
    static std::unordered_map<SEXP, HandleKind> live;
    return live;
}

void expr_finalizer(SEXP handle) {
    registry().erase(handle);
    expr* node = static_cast<expr*>(R_ExternalPtrAddr(handle));
    if (!node) return;
    free_expr(node);
    R_ClearExternalPtr(handle);
}

void problem_finalizer(SEXP handle) {
    registry().erase(handle);
    problem* prob = static_cast<problem*>(R_ExternalPtrAddr(handle));
    if (!prob) return;
    free_problem(prob);
    R_ClearExternalPtr(handle);
}

SEXP make_handle(void* address, HandleKind kind, R_CFinalizer_t finalizer) {
    SEXP handle = PROTECT(cpp11::safe[R_MakeExternalPtr](address, R_NilValue, R_NilValue));
    cpp11::safe[R_RegisterCFinalizerEx](handle, finalizer, TRUE);
    registry()[handle] = kind;
    UNPROTECT(1);
    return handle;
}

const char* kind_name(HandleKind kind) {
    return kind == HandleKind::problem ? "a problem handle" : "an expression handle";
}

// The address of a live handle of one of the accepted kinds. A cleared
// handle gives the "NULL or finalized" message; anything else that is not one of
// our live handles is refused before any address is read through.
void* checked_address(SEXP handle, bool want_problem, bool parameter_only) {
    const char* wanted = want_problem ? "a problem handle" : "an expression handle";
    if (TYPEOF(handle) != EXTPTRSXP)
        cpp11::stop("ketrin: expected %s, got an R object of type '%s'", wanted,
                    Rf_type2char(TYPEOF(handle)));
    void* address = R_ExternalPtrAddr(handle);
    auto found = registry().find(handle);
    if (!address || found == registry().end()) {
        if (!address)
            cpp11::stop(want_problem ? "ketrin: NULL or finalized problem pointer"
                                     : "ketrin: NULL or finalized expression pointer");
        cpp11::stop("ketrin: expected %s, got an external pointer not made by ketrin", wanted);
    }
    HandleKind kind = found->second;
    bool is_problem = kind == HandleKind::problem;
    if (is_problem != want_problem)
        cpp11::stop("ketrin: expected %s, got %s", wanted, kind_name(kind));
    if (parameter_only && kind != HandleKind::parameter)
        cpp11::stop("ketrin: expected a parameter handle (made by kt_parameter), got another expression");
    return address;
}

// Every evaluation walks a graph recursively (forward, derivatives,
// release), so a graph nested deeper than the C stack allows would crash the
// session; deeper graphs are refused when they are built. An add chain of
// 150,000 levels already overflows R's default 8 MB stack.
constexpr int max_depth = 50000;

int depth_of(expr* node);

void deepest_child(expr* child, void* ctx) {
    int& deepest = *static_cast<int*>(ctx);
    deepest = std::max(deepest, depth_of(child));
}

// Children made by the host already know their depth, so this recursion only
// runs through the few nodes an engine constructor made internally.
int depth_of(expr* node) {
    if (!node) return 0;
    if (node->depth == 0) {
        int deepest = std::max(depth_of(node->left), depth_of(node->right));
        if (node->visit_children) node->visit_children(node, deepest_child, &deepest);
        node->depth = deepest + 1;
    }
    return node->depth;
}

}  // namespace

SEXP wrap_expr(expr* node, HandleKind kind) {
    if (!node) cpp11::stop("ketrin: engine returned a NULL expression");
    if (depth_of(node) > max_depth) {
        expr_retain(node);
        free_expr(node);
        cpp11::stop("ketrin: expressions nested deeper than %d levels are refused; combine many terms "
                    "with kt_hstack or kt_vstack and kt_sum instead of long chains",
                    max_depth);
    }
    expr_retain(node);
    try {
        return make_handle(node, kind, expr_finalizer);
    } catch (...) {
        free_expr(node);  // no handle owns it
        throw;
    }
}

SEXP wrap_problem(problem* prob) {
    if (!prob) cpp11::stop("ketrin: engine returned a NULL problem");
    try {
        return make_handle(prob, HandleKind::problem, problem_finalizer);
    } catch (...) {
        free_problem(prob);
        throw;
    }
}

expr* unwrap_expr(SEXP handle) { return static_cast<expr*>(checked_address(handle, false, false)); }

expr* unwrap_parameter(SEXP handle) {
    return static_cast<expr*>(checked_address(handle, false, true));
}

problem* unwrap_problem(SEXP handle) {
    return static_cast<problem*>(checked_address(handle, true, false));
}

}  // namespace ketrin
