\name{ketrin-package}
\alias{ketrin-package}
\alias{ketrin}
\docType{package}
\title{Sparse exact derivatives of expression graphs for nonlinear optimisation}
\description{
Builds expression graphs over one vector of optimisation variables and evaluates,
cheaply and many times, the objective, constraint values, gradient, sparse
constraint Jacobian and sparse Hessian of the Lagrangian that a nonlinear
programming solver asks for. Derivative structure is computed once; each iterate
only overwrites values. See \code{\link{ketrin-functions}} for the functions and operators on expressions, \code{\link{ketrin-api}} for the raw interface.
}
\keyword{package}
