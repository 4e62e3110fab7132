#include "host/handles.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "host/engine_host.h"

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

// A new handle is the safe point to let R collect for the engine: what the
// entry point used is reachable from its protected arguments or from the
// handle, protected here.
SEXP collected_after(SEXP handle) {
    PROTECT(handle);
    try {
        collect_if_engine_grew();
    } catch (...) {
        UNPROTECT(1);
        throw;
    }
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
    engine_call_begins();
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

bool memo_known(const expr* node) { return !node || (node->depth > 0 && node->depends_on_vars != 0); }

// The children of a node: left, right and those an atom keeps in its own data.
void push_child(expr* child, void* ctx) {
    if (child) static_cast<std::vector<expr*>*>(ctx)->push_back(child);
}

void children_of(expr* node, std::vector<expr*>& out) {
    out.clear();
    push_child(node->left, &out);
    push_child(node->right, &out);
    if (node->visit_children) node->visit_children(node, push_child, &out);
}

// Fills the memo of every node below `root` that lacks it: depth (the longest
// chain to a leaf) and depends_on_vars (whether a variable lies below). The
// walk keeps its own stack (no C recursion) and stops at nodes whose memo is
// known, so each node is computed once in its life: children made by the host
// already have theirs, and only nodes an engine constructor made internally
// are visited. A node is finished once all its children are.
void fill_memo(expr* root) {
    if (memo_known(root)) return;
    std::vector<expr*> stack{root};
    std::vector<expr*> children;
    while (!stack.empty()) {
        expr* node = stack.back();
        if (memo_known(node)) {
            stack.pop_back();
            continue;
        }
        children_of(node, children);
        bool ready = true;
        for (expr* child : children)
            if (!memo_known(child)) {
                stack.push_back(child);
                ready = false;
            }
        if (!ready) continue;
        int deepest = 0;
        bool on_vars = node->var_id != -1;
        for (expr* child : children) {
            deepest = std::max(deepest, child->depth);
            on_vars = on_vars || child->depends_on_vars == 2;
        }
        node->depth = deepest + 1;
        node->depends_on_vars = on_vars ? 2 : 1;
        stack.pop_back();
    }
}

}  // namespace

SEXP wrap_expr(expr* node, HandleKind kind, bool collect) {
    if (!node) cpp11::stop("ketrin: engine returned a NULL expression");
    try {
        fill_memo(node);
    } catch (...) {
        expr_retain(node);
        free_expr(node);  // no handle owns it
        throw;
    }
    if (node->depth > max_depth) {
        expr_retain(node);
        free_expr(node);
        cpp11::stop("ketrin: expressions nested deeper than %d levels are refused; combine many terms "
                    "with kt_hstack or kt_vstack and kt_sum instead of long chains",
                    max_depth);
    }
    expr_retain(node);
    SEXP handle;
    try {
        handle = make_handle(node, kind, expr_finalizer);
    } catch (...) {
        free_expr(node);  // no handle owns it
        throw;
    }
    return collect ? collected_after(handle) : handle;
}

SEXP wrap_problem(problem* prob) {
    if (!prob) cpp11::stop("ketrin: engine returned a NULL problem");
    SEXP handle;
    try {
        handle = make_handle(prob, HandleKind::problem, problem_finalizer);
    } catch (...) {
        free_problem(prob);
        throw;
    }
    return collected_after(handle);
}

bool depends_on_variables(expr* node) {
    fill_memo(node);
    return node && node->depends_on_vars == 2;
}

expr* unwrap_expr(SEXP handle) { return static_cast<expr*>(checked_address(handle, false, false)); }

expr* unwrap_parameter(SEXP handle) {
    return static_cast<expr*>(checked_address(handle, false, true));
}

problem* unwrap_problem(SEXP handle) {
    return static_cast<problem*>(checked_address(handle, true, false));
}

}  // namespace ketrin
