// Entry points registered with R. cpp11::cpp_register() reads these
// declarations to generate src/cpp11.cpp and R/cpp11.R; the definitions live
// in src/host/.
#pragma once

#include "cpp11.hpp"

[[cpp11::register]] std::string kt_engine_version();
[[cpp11::register]] cpp11::writable::doubles kt_selftest_dgemm();
