# The engine's tracked memory as seen from R, and R's collector releasing
# unreachable handles once the engine has grown, without a gc() from the user.

test_that("kt_engine_memory reports the bytes held and their peak", {
  m <- callr::r(function() {
    library(ketrin)
    start <- kt_engine_memory()
    x <- kt_variable(100000L, 1L, 0L, 100000L)
    held <- kt_engine_memory()
    rm(x); gc()
    list(start = start, held = held, end = kt_engine_memory())
  })
  expect_identical(names(m$held), c("bytes", "peak"))
  expect_type(m$held, "double")
  expect_gte(m$held[["bytes"]] - m$start[["bytes"]], 100000 * 8)  # the variable's values
  expect_lte(m$held[["bytes"]], m$held[["peak"]])
  expect_identical(m$end[["bytes"]], m$start[["bytes"]])
  expect_identical(m$end[["peak"]], m$held[["peak"]])
})

test_that("engine memory stays bounded when problems are built and dropped without gc()", {
  res <- callr::r(function() {
    library(ketrin)
    build <- function(n) {
      x <- kt_variable(n, 1L, 0L, n)
      p <- kt_problem(kt_sum(kt_exp(x), -1L), list(kt_sin(x)), FALSE)
      kt_init_derivatives(p)
      p
    }
    base <- kt_engine_memory()[["bytes"]]
    p <- build(50000L)
    one <- kt_engine_memory()[["bytes"]] - base
    most <- 0
    for (i in 1:60) {
      p <- build(50000L)
      most <- max(most, kt_engine_memory()[["bytes"]] - base)
    }
    c(one = one, most = most)
  })
  # without collections the loop would hold 60 problems; the collector runs
  # once the engine has grown by 64 MB past what the last collection left
  expect_gt(60 * res[["one"]], 2 * (2^26 + 4 * res[["one"]]))
  expect_lt(res[["most"]], 2^26 + 4 * res[["one"]])
})
