# Resident memory of an R session that builds and drops 200,000-variable
# problems in a loop without calling gc(): the engine's memory lives behind
# tiny handles, so R only collects them because ketrin asks it to once the
# engine has grown.
#
# Run after `make install`:  R_LIBS=.rlib Rscript bench/bench_memory.R
library(ketrin)
rss <- function() {
  line <- grep("^VmRSS", readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("\\D*(\\d+).*", "\\1", line)) / 1024
}
before <- rss()
t0 <- proc.time()
for (i in 1:40) {
  x <- kt_variable(200000L, 1L, 0L, 200000L)
  f <- kt_sum(kt_exp(x), -1L)
  p <- kt_problem(f, list(kt_sin(x)), FALSE)
  kt_init_derivatives(p)
  if (i %% 10 == 0) cat(sprintf("iteration %d: RSS %.0f MB\n", i, rss()))
}
after <- rss()
cat(sprintf("RSS before %.0f MB, after 40 iterations %.0f MB (%.1f MB per iteration), %.1f s\n",
            before, after, (after - before) / 40, (proc.time() - t0)[["elapsed"]]))
m <- kt_engine_memory() / 2^20
cat(sprintf("engine: %.0f MB held, peak %.0f MB\n", m[["bytes"]], m[["peak"]]))
