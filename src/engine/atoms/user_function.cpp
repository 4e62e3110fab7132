// Elementwise functions evaluated by a host callback (see user_function.h),
// on the elementwise framework: the callback gives f' and f'' per entry, the
// framework the Jacobian diag(f')·J_g, the vector-Jacobian product and the
// own second-order term J_gᵀ·diag(ā ∘ f'')·J_g. The node has no forward_rows:
// a forward pass evaluates it whole, with one call for all its entries.
#include "engine/atoms/user_function.h"

#include "engine/atoms/elementwise.h"
#include "engine/runtime/memory.h"

namespace {

user_function_expr* as_user(expr* node) { return reinterpret_cast<user_function_expr*>(node); }

// One call of the callback over the child's values; a failure is the
// engine's failure, with the callback's message.
void evaluate(expr* node, int order, double* out) {
    user_function_expr* U = as_user(node);
    const char* failed = U->eval(U->context, order, node->left->value, node->size, out);
    if (failed) ketrin_fail("Error in %s\n", failed);
}

void user_forward(expr* node, const double*) { evaluate(node, 0, node->value); }

// f' per entry
void user_d1(expr* node, double* out) { evaluate(node, 1, out); }

// w·f'' per entry
void user_d2(expr* node, double* out, const double* w) {
    evaluate(node, 2, out);
    for (int k = 0; k < node->size; ++k) out[k] *= w[k];
}

void user_free(expr* node) {
    user_function_expr* U = as_user(node);
    if (U->release) U->release(U->context);
    U->release = nullptr;
    U->context = nullptr;
}

}  // namespace

extern "C" {

expr* new_user_function(expr* child, user_function_eval eval, void* context, user_function_release release) {
    user_function_expr* U = ketrin_zero_array<user_function_expr>(1);
    if (!U) {
        if (release) release(context);
        return nullptr;
    }
    // From here the record holds the context: freeing the node releases it.
    U->eval = eval;
    U->context = context;
    U->release = release;
    expr* node = &U->base;
    auto release_node = ketrin_on_failure([&] {
        node->free_type_data = user_free;  // init_expr may have cleared it
        free_expr(node);
    });
    init_elementwise(node, child);
    node->free_type_data = user_free;
    node->forward = user_forward;
    node->local_jacobian = user_d1;
    node->local_wsum_hess = user_d2;
    release_node.dismiss();
    return node;
}

}  // extern "C"
