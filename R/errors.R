# Classed conditions of the modelling layer. Every error the layer raises goes
# through .kt_abort() so that callers (and tests) can catch it by class:
# ketrin_error_shape, _nonsmooth, _unsupported, _model, _domain, _length,
# _engine, _argument; all of them also inherit from ketrin_error.

.kt_abort <- function(msg, class, call = sys.call(-1L)) {
  force(call)
  cond <- structure(
    class = c(paste0("ketrin_error_", class), "ketrin_error", "error", "condition"),
    list(message = msg, call = call)
  )
  stop(cond)
}

# The call a user wrote, for S4 methods whose frames sit between the user and
# the layer: the first frame that is not one of the layer's internal helpers.
.user_call <- function() {
  calls <- sys.calls()
  for (k in rev(seq_along(calls))) {
    cl <- calls[[k]]
    f <- cl[[1L]]
    if (is.symbol(f)) {
      nm <- as.character(f)
      if (startsWith(nm, ".") || nm %in% c("standardGeneric", "eval", "callGeneric", "tryCatch",
                                            "withCallingHandlers", "doTryCatch", "tryCatchList",
                                            "tryCatchOne", "do.call", "force", "%||%")) next
      # S3 methods of the layer (the generic's call is the user's) and calls
      # that only pass `...` on (S4 methods dispatched on `...`)
      if (endsWith(nm, ".ktExpr") || (length(cl) == 2L && identical(cl[[2L]], quote(...)))) next
      return(cl)
    }
  }
  NULL
}

.abort_user <- function(msg, class) .kt_abort(msg, class, call = .user_call())

# The engine entry points of some operators (products of two expressions,
# matrix products, quadratic forms, ...) are looked up when an operator is
# used, so that a build of the engine without them still loads and every other
# operator keeps working; a missing one is reported by name.
.kt_entry <- function(name) {
  f <- get0(name, envir = asNamespace("ketrin"), mode = "function", inherits = FALSE)
  if (is.null(f)) {
    .abort_user(sprintf("this operation needs the engine entry point %s(), which this build of ketrin does not provide",
                        name), "unsupported")
  }
  f
}

#' Is an engine operator available?
#'
#' Some operators (products of two expressions, matrix products, quadratic
#' forms, products of entries, Kronecker products, convolution, relative
#' entropy) need engine entry points that a build of ketrin may not provide.
#' `has_operator()` tells whether one is available; an operator whose entry
#' point is missing raises an error of class `ketrin_error_unsupported`.
#'
#' @param name name of an engine entry point, such as `"kt_elementwise_mult"`.
#' @return `TRUE` or `FALSE`.
#' @examples
#' has_operator("kt_exp")
#' has_operator("kt_elementwise_mult")
#' @export
has_operator <- function(name) {
  stopifnot(is.character(name), length(name) == 1L)
  !is.null(get0(name, envir = asNamespace("ketrin"), mode = "function", inherits = FALSE))
}

`%||%` <- function(a, b) if (is.null(a)) b else a
