#' ketrin: sparse exact derivatives of expression graphs for nonlinear optimisation
#'
#' Build expressions over one vector of optimisation variables, group them into
#' a problem, and evaluate objective, constraints, gradient, sparse Jacobian and
#' sparse Hessian of the Lagrangian at the iterates of a solver.
#' @keywords internal
"_PACKAGE"
