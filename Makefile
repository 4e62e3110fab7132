# ketrin: R package with a native engine build for sanitizer tests and benchmarks.
#   make deps     install what is missing (Debian packages)
#   make install  install the package into the project-local library .rlib/
#   make test     native tests under ASan/UBSan, then the testthat suite
#   make demo     run the main example, then the Ipopt example when Ipopt is present
#   make check    R CMD build + R CMD check --no-manual
#   make check-no-ipopt  the same check of a build without Ipopt (KETRIN_IPOPT=no)
#   make bench    build the benchmarks (optimised) and print their tables, with the peers
#                 TMB and ADOL-C (installed by tools/install-bench-deps.sh)
#   make docs     regenerate the Rd pages, NAMESPACE and the built vignette (needs roxygen2)

R       ?= R
RSCRIPT ?= Rscript
RLIB    := $(CURDIR)/.rlib
JOBS    ?= 2
export R_LIBS := $(RLIB)$(if $(R_LIBS),:$(R_LIBS),)

.PHONY: all deps install native-test r-test test demo check check-no-ipopt bench register asan-r docs clean

all: install

deps:
	@tools/install-deps.sh

install: deps
	@mkdir -p $(RLIB)
	# --preclean: R's make does not track header dependencies, so objects built
	# against an older header would survive an incremental install.
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --preclean --no-multiarch --library=$(RLIB) . \
	  >$(RLIB)/install.log 2>&1 || \
	  { cat $(RLIB)/install.log; exit 1; }
	@echo "ketrin installed into $(RLIB)"

native-test: deps
	cmake -S . -B build-asan -DKETRIN_SANITIZE=ON -DKETRIN_BENCH=OFF >/dev/null
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest --output-on-failure -j$(JOBS)

r-test: install
	$(RSCRIPT) tools/run-tests.R

test: native-test r-test

# The package's configure links Ipopt when `pkg-config ipopt` finds it.
HAVE_IPOPT = $(RSCRIPT) -e 'quit(status = !nzchar(ketrin::kt_ipopt_version()))' >/dev/null 2>&1

demo: install
	$(RSCRIPT) inst/examples/demo.R
	@echo "== inst/examples/hs071.R"
	$(RSCRIPT) inst/examples/hs071.R
	@if $(HAVE_IPOPT); then echo "== inst/examples/ipopt.R"; $(RSCRIPT) inst/examples/ipopt.R; \
	  else echo "ketrin was built without Ipopt: skipping inst/examples/ipopt.R"; fi

# The compiled library keeps its debugging information (line numbers in
# sanitizer reports and profiles), which puts it just over check's 5 MB note.
CHECK_ENV = _R_CHECK_PKG_SIZES_THRESHOLD_=10

check: deps
	rm -rf build-check && mkdir -p build-check
	cd build-check && $(R) CMD build --no-build-vignettes .. && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(CHECK_ENV) $(R) CMD check --no-manual ketrin_*.tar.gz

# configure builds without Ipopt under KETRIN_IPOPT=no: the Ipopt tests skip
# and the solver functions give their R error.
check-no-ipopt: deps
	rm -rf build-check-no-ipopt && mkdir -p build-check-no-ipopt
	cd build-check-no-ipopt && $(R) CMD build --no-build-vignettes .. && \
	  KETRIN_IPOPT=no _R_CHECK_FORCE_SUGGESTS_=false $(CHECK_ENV) $(R) CMD check --no-manual ketrin_*.tar.gz

# The peers ketrin is compared with (TMB, ADOL-C with ColPack) are installed
# here only, never for the build or the tests; a peer that is missing is
# reported and its comparison skipped.
bench: install
	@tools/install-bench-deps.sh
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKETRIN_TESTS=OFF >/dev/null
	cmake --build build -j$(JOBS)
	@for b in build/bench_*; do [ -f "$$b" ] && [ -x "$$b" ] || continue; \
	  [ "$$b" = build/bench_adolc ] && continue; echo "== $$b"; "$$b" || exit 1; done
	@if grep -q '^KETRIN_BENCH_ADOLC:INTERNAL=ON' build/CMakeCache.txt && [ -x build/bench_adolc ]; then \
	  echo "== build/bench_adolc"; \
	  MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=4294967295 OMP_NUM_THREADS=1 build/bench_adolc || exit 1; \
	  else echo "ADOL-C or ColPack not found: skipping build/bench_adolc"; fi
	@echo "== bench/bench_peers.R"
	$(RSCRIPT) bench/bench_peers.R
	@echo "== bench/bench_r.R"
	$(RSCRIPT) bench/bench_r.R
	@echo "== bench/bench_memory.R"
	$(RSCRIPT) bench/bench_memory.R
	@echo "== bench/bench_graphs.R"
	$(RSCRIPT) bench/bench_graphs.R
	@if $(HAVE_IPOPT); then echo "== bench/bench_ipopt.R"; $(RSCRIPT) bench/bench_ipopt.R; \
	  else echo "ketrin was built without Ipopt: skipping bench/bench_ipopt.R"; fi

# Rd pages of the raw interface (tools/make-docs.R), roxygen's pages and
# NAMESPACE, and the vignette built into inst/doc (checks build without
# vignettes and find it there). Needs r-cran-roxygen2.
docs: install
	$(RSCRIPT) tools/make-docs.R
	$(RSCRIPT) tools/make-functions-doc.R
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'
	rm -rf build-docs && mkdir -p build-docs
	cd build-docs && $(R) CMD build .. >/dev/null && tar xzf ketrin_*.tar.gz ketrin/inst/doc && \
	  cp ketrin/inst/doc/* ../inst/doc/

# The testthat suite against a build of the package under AddressSanitizer and
# UndefinedBehaviorSanitizer (R itself is not instrumented: the runtimes are
# preloaded).
ASAN_RLIB := $(CURDIR)/build-rasan
asan-r: deps
	@mkdir -p $(ASAN_RLIB)
	printf 'CXXFLAGS = -g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer\nLDFLAGS = -fsanitize=address,undefined\n' \
	  > $(ASAN_RLIB)/Makevars
	R_MAKEVARS_USER=$(ASAN_RLIB)/Makevars MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --preclean \
	  --no-test-load --library=$(ASAN_RLIB) . >$(ASAN_RLIB)/install.log 2>&1 || \
	  { cat $(ASAN_RLIB)/install.log; exit 1; }
	ASAN_OPTIONS=detect_leaks=0 \
	  LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  R_LIBS=$(ASAN_RLIB) $(RSCRIPT) tools/run-tests.R

# Regenerates src/cpp11.cpp and R/cpp11.R from src/routines.h (needs the decor package).
register:
	$(RSCRIPT) -e 'cpp11::cpp_register(".")'
	$(RSCRIPT) tools/make-docs.R

clean:
	rm -rf build build-asan build-check build-check-no-ipopt build-docs build-rasan $(RLIB)
	find src -name '*.o' -delete; find src -name '*.so' -delete
