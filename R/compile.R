# Compiling an NLP: from the model's arena to engine handles. Everything here
# runs as loops over node ids; nothing recurses, so graphs of any depth and
# of millions of nodes compile.

.is_null_ptr <- function(p) is.null(p) || identical(p, methods::new("externalptr"))

# The ids reachable from `roots`, ascending, with the variable blocks they
# use as attribute "blocks". A node of constants and parameters only is a
# leaf here: it becomes one engine parameter, evaluated in R.
.mark <- function(m, roots) kt_layer_mark(m, as.integer(roots))

# Lays out the variable blocks used (`ids` from .mark), in declaration order.
.layout <- function(m, ids) {
  used <- attr(ids, "blocks")
  sizes <- vapply(m$blocks[used], function(b) b$size, 1L)
  offsets <- c(0L, cumsum(sizes))[seq_along(used)]
  list(blocks = used, offsets = offsets, sizes = sizes, n = sum(sizes))
}

.block_offset <- function(lay, k) lay$offsets[match(k, lay$blocks)]

# Add chains: the inner nodes of sum chains (see kt_layer_inner); a chain's
# root is built as one sum over all of its terms.
.chains <- function(m, ids, roots) list(inner = kt_layer_inner(m, as.integer(ids), as.integer(roots)))

.csr_parts <- function(A) list(p = A@p, j = A@j, x = A@x)

# The engine node of one arena node whose children are emitted.
.emit_node <- function(m, id, H, n, lay) {
  op <- m$op[id]
  a <- .args(m, id)
  dat <- .data(m, id)
  d1 <- m$d1[id]
  d2 <- m$d2[id]
  h <- function(k) H[[a[k]]]
  # leaves, sums, multiples, products, powers, the elementwise functions,
  # indexing and reshapes are built by kt_layer_build, never here
  switch(op,
    atan2 = kt_atan2(h(1), h(2)), lbeta = kt_lbeta(h(1), h(2)),
    cumsum = kt_cumsum(h(1)),
    cumprod = kt_cumprod(h(1)),
    smooth = kt_smooth_function(h(1), dat$value, dat$gradient, dat$hessian, dat$name),
    hstack = kt_hstack(H[a], n),
    vstack = kt_vstack(H[a], n),
    diag_vec = kt_diag_vec(h(1)),
    diag_mat = kt_diag_mat(h(1)),
    trace = kt_trace(h(1)),
    upper_tri = kt_upper_tri(h(1)),
    matmul = .kt_entry("kt_matmul")(h(1), h(2)),
    lmat = {
      A <- dat$A
      .kt_entry("kt_left_matmul")(h(1), A@p, A@j, A@x, ncol(A))
    },
    lmat_dense = {
      A <- dat$A
      .kt_entry("kt_left_matmul_dense")(NULL, h(1), nrow(A), ncol(A), as.double(t(A)))
    },
    lmat_param = .kt_entry("kt_left_matmul_dense")(h(1), h(2), m$d1[a[1L]], m$d2[a[1L]], double()),
    rmat = {
      B <- dat$B
      .kt_entry("kt_right_matmul")(h(1), B@p, B@j, B@x, ncol(B))
    },
    rmat_dense = {
      B <- dat$B
      .kt_entry("kt_right_matmul_dense")(NULL, h(1), nrow(B), ncol(B), as.double(t(B)))
    },
    rmat_param = .kt_entry("kt_right_matmul_dense")(h(2), h(1), m$d1[a[2L]], m$d2[a[2L]], double()),
    quad_form = {
      Q <- dat$Q
      .kt_entry("kt_quad_form")(h(1), Q@p, Q@j, Q@x)
    },
    quad_form_dense = .kt_entry("kt_quad_form_dense")(NULL, h(1), as.double(dat$Q)),
    quad_form_param = .kt_entry("kt_quad_form_dense")(h(1), h(2), double()),
    prod = .kt_entry(c("kt_prod", "kt_prod_axis_zero", "kt_prod_axis_one")[dat + 2L])(h(1)),
    qol = .kt_entry("kt_quad_over_lin")(h(1), h(2)),
    rel_entr = .kt_entry("kt_rel_entr")(h(1), h(2)),
    lkron = .kt_entry("kt_left_kron")(h(1), h(2), m$d1[a[1L]], m$d2[a[1L]], m$d1[a[2L]], m$d2[a[2L]],
                                       dat$active),
    rkron = .kt_entry("kt_right_kron")(h(1), h(2), m$d1[a[2L]], m$d2[a[2L]], m$d1[a[1L]], m$d2[a[1L]],
                                        dat$active),
    conv = .kt_entry("kt_convolve")(h(1), h(2)),
    stop(sprintf("internal: no engine rule for operator '%s'", op))
  )
}

# Engine nodes for the arena ids `ids` (ascending, as .mark gives them);
# returns the handles of the ids in `fetch`. Most nodes are built by one C++
# pass; the operators it does not know are built here through their entry
# points, with their children's handles. `pid` and `pvals` give each leaf its
# parameter position and value (see kt_layer_build); `building(id)` is told
# the id being built, for error messages.
.engine_nodes <- function(m, ids, fetch, n, lay, pid, pvals, inner, building = function(id) NULL) {
  var_base <- rep.int(NA_integer_, length(m$blocks))
  var_base[lay$blocks] <- as.integer(lay$offsets)
  session <- kt_layer_build_begin(n, max(ids))
  on.exit(kt_layer_build_end(session))
  kt_layer_plan(session, m, ids, pid, inner, as.integer(fetch))
  H <- vector("list", max(ids))
  k <- 1L
  ok <- FALSE
  on.exit(if (!ok && kt_layer_current(session) > 0L) building(kt_layer_current(session)), add = TRUE,
          after = FALSE)
  repeat {
    k <- kt_layer_build(session, m, ids, k, pid, pvals, inner, var_base)
    if (k > length(ids)) break
    id <- ids[k]
    building(id)
    a <- .args(m, id)
    if (length(a)) H[a] <- kt_layer_get(session, a)
    kt_layer_set(session, id, .emit_node(m, id, H, n, lay))
    building(0L)
    k <- k + 1L
  }
  building(0L)
  ok <- TRUE
  kt_layer_get(session, as.integer(fetch))
}

# Builds the engine problem of an NLP environment from its model.
.compile <- function(env) {
  m <- env$model
  t0 <- proc.time()[["elapsed"]]
  con_ids <- vapply(env$constraints, function(k) k$id, 1L)
  bound_ids <- vapply(env$bounds, function(k) k$id, 1L)
  roots <- c(env$obj_id, con_ids)
  ids <- .mark(m, c(roots, bound_ids))
  lay <- .layout(m, ids)
  if (!identical(lay$blocks, env$layout$blocks)) {
    .kt_abort("the model's variables changed since this problem was built", "model")
  }
  n <- lay$n
  kind <- m$kind
  op <- m$op
  leaves <- ids[kind[ids] <= .KIND_PARAM]
  # parameter leaves: user parameters and derived ones get positions in the
  # flat parameter vector; constants are fixed (-1)
  updatable <- leaves[op[leaves] != "const"]
  derived <- updatable[op[updatable] != "param"]
  dvals <- if (length(derived)) .interpret_many(m, derived) else NULL
  leaf_value <- function(id) {
    switch(op[id],
      const = .data(m, id),
      param = m$params[[.data(m, id)]]$value,
      as.double(dvals[[as.character(id)]]))
  }
  sizes <- m$d1[updatable] * m$d2[updatable]
  pids <- c(0L, cumsum(sizes))[seq_along(updatable)]
  # per id: its parameter position (-1 for a fixed constant) and, for
  # updatable leaves, its value (a constant's own otherwise)
  at <- match(updatable, ids)
  pid <- rep.int(-1L, length(ids))
  pid[at] <- as.integer(pids)
  pvals <- vector("list", length(ids))
  if (length(updatable)) pvals[at] <- lapply(updatable, function(id) as.double(leaf_value(id)))
  inner <- .chains(m, ids, roots)$inner
  cur <- 0L
  prob <- tryCatch({
    fetch <- c(env$obj_id, con_ids, updatable)
    H <- vector("list", max(ids))
    H[fetch] <- .engine_nodes(m, ids, fetch, n, lay, pid, pvals, inner, function(id) cur <<- id)
    hobj <- H[[env$obj_id]]
    if (env$sense == "maximize") hobj <- kt_neg(hobj)
    p <- kt_problem(hobj, H[con_ids], FALSE)
    if (length(updatable)) kt_register_params(p, H[updatable])
    kt_init_jacobian_coo(p)
    p
  }, ketrin_error = function(e) stop(e), error = function(e) {
    where <- if (cur > 0L) sprintf(" while building %s", .label_id(m, cur, 40L)) else ""
    .kt_abort(sprintf("the engine refused the problem%s: %s", where, conditionMessage(e)), "engine",
              call = NULL)
  })
  env$prob <- prob
  env$param_handles <- H[updatable]
  env$param_ids <- updatable
  env$epoch <- m$epoch
  # Jacobian templates: engine COO entries go into slots unshifted
  sp <- kt_jacobian_sparsity(prob)
  env$jac_sp <- sp
  mrows <- sp$nrow
  env$jac_perm_r <- .csr_order(sp$rows, sp$cols)
  env$jac_perm_c <- order(sp$cols, sp$rows)
  nz <- length(sp$rows)
  env$jac_R <- .sparse_template("dgRMatrix", p = .pointers(sp$rows, mrows), j = .permuted(sp$cols, env$jac_perm_r),
                                nz = nz, dim = c(mrows, n))
  env$jac_C <- .sparse_template("dgCMatrix", p = .pointers(sp$cols, n), i = sp$rows[env$jac_perm_c], nz = nz,
                                dim = c(mrows, n))
  env$hess_sp <- NULL
  .reset_cache(env)
  env$time_compile <- env$time_compile + proc.time()[["elapsed"]] - t0
  env$compiles <- env$compiles + 1L
  invisible(env)
}

.init_hessian <- function(env) {
  .warn_dense_cumulative(env, "hessian")
  prob <- env$prob
  kt_init_hessian_coo(prob)
  sp <- kt_hessian_sparsity(prob)
  n <- env$layout$n
  perm <- .csr_order(sp$rows, sp$cols)
  env$hess_perm <- perm
  env$hess_sp <- sp
  # lower triangle, row-major = upper triangle, column-major
  env$hess_S <- .sparse_template("dsCMatrix", p = .pointers(sp$rows, n), i = .permuted(sp$cols, perm),
                                 nz = length(sp$rows), dim = c(n, n), uplo = "U")
  env$hess_G <- NULL       # the full matrix, made at the first request
  env$hess_idx_l <- NULL   # dense positions, made at the first dense request
}

# The full symmetric Hessian's template (dgCMatrix) and where each of its
# entries comes from in the lower triangle's values.
.init_full_hessian <- function(env) {
  sp <- env$hess_sp
  n <- env$layout$n
  rows <- .permuted(sp$rows, env$hess_perm)
  cols <- .permuted(sp$cols, env$hess_perm)
  off <- which(rows != cols)
  fi <- c(rows, cols[off])
  fj <- c(cols, rows[off])
  fperm <- order(fj, fi)
  env$hess_full_src <- c(seq_along(rows), off)[fperm]
  env$hess_G <- .sparse_template("dgCMatrix", p = .pointers(fj, n), i = fi[fperm], nz = length(fi), dim = c(n, n))
}

# The permutation that sorts coordinates row by row, or NULL when they are
# sorted already (the engine's patterns are).
.csr_order <- function(rows, cols) {
  perm <- order(rows, cols)   # a radix sort: cheaper than testing the order first
  if (is.unsorted(perm)) perm else NULL
}
.permuted <- function(v, perm) if (is.null(perm)) v else v[perm]

# Compressed pointers of 0-based indices over `n` rows (or columns).
.pointers <- function(idx, n) as.integer(c(0L, cumsum(tabulate(idx + 1L, n))))

# A sparse Matrix with the given slots and zero values. The slots are set on
# an empty object: new() with them runs a validity check that costs as much as
# the rest of the set-up; the patterns are the engine's, sorted and unique.
.sparse_template <- function(cls, p, nz, dim, i = NULL, j = NULL, uplo = NULL) {
  M <- methods::new(cls)
  M@Dim <- as.integer(dim)
  M@p <- p
  if (!is.null(i)) M@i <- i
  if (!is.null(j)) M@j <- j
  if (!is.null(uplo)) M@uplo <- uplo
  M@x <- double(nz)
  M
}
