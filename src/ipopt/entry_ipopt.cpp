// Ipopt entry points: a whole solve in C++ over a problem handle, the debug
// hook that runs the Ipopt callbacks once, and the version of the Ipopt the
// package was built with. Built without Ipopt (configure did not find it),
// the solver entry points give an R error saying what to install.
#include <R_ext/Print.h>
#include <R_ext/Utils.h>

#include <string>

#include "host/handles.h"
#include "host/user_functions.h"
#include "routines.h"

namespace {

const char* const without_ipopt =
    "%s: ketrin was built without Ipopt; install it (Debian/Ubuntu: `apt-get install "
    "coinor-libipopt-dev`, then reinstall ketrin) to solve with Ipopt";

}  // namespace

#ifndef KETRIN_HAVE_IPOPT

std::string kt_ipopt_version() { return ""; }

SEXP kt_ipopt_solve(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
    cpp11::stop(without_ipopt, "kt_ipopt_solve");
}

SEXP kt_ipopt_callbacks(SEXP, SEXP, double, SEXP) {
    cpp11::stop(without_ipopt, "kt_ipopt_callbacks");
}

#else  // KETRIN_HAVE_IPOPT

#include <algorithm>
#include <chrono>
#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "IpIpoptApplication.hpp"
#include "IpSolveStatistics.hpp"
#include "IpoptConfig.h"
#include "engine/sparse/csc.h"
#include "ipopt/problem_tnlp.h"

using namespace ketrin;

namespace {

// Ipopt's output on R's console (never stdout, which R does not show in every
// front end). While options are set, the text is kept instead, so that a
// refused option gives Ipopt's reason in the R error.
class RJournal : public Ipopt::Journal {
  public:
    RJournal() : Ipopt::Journal("console", Ipopt::J_ALL) {}
    std::string* capture = nullptr;

  protected:
    void PrintImpl(Ipopt::EJournalCategory, Ipopt::EJournalLevel, const char* str) override {
        if (capture)
            capture->append(str);
        else
            Rprintf("%s", str);
    }
    void PrintfImpl(Ipopt::EJournalCategory, Ipopt::EJournalLevel, const char* fmt,
                    va_list ap) override {
        if (!capture) {
            Rvprintf(fmt, ap);
            return;
        }
        char text[1024];
        int n = std::vsnprintf(text, sizeof text, fmt, ap);
        if (n > 0) capture->append(text, std::min<size_t>((size_t)n, sizeof text - 1));
    }
    void FlushBufferImpl() override {}
};

const char* status_name(Ipopt::ApplicationReturnStatus status) {
    switch (status) {
        case Ipopt::Solve_Succeeded: return "Solve_Succeeded";
        case Ipopt::Solved_To_Acceptable_Level: return "Solved_To_Acceptable_Level";
        case Ipopt::Infeasible_Problem_Detected: return "Infeasible_Problem_Detected";
        case Ipopt::Search_Direction_Becomes_Too_Small: return "Search_Direction_Becomes_Too_Small";
        case Ipopt::Diverging_Iterates: return "Diverging_Iterates";
        case Ipopt::User_Requested_Stop: return "User_Requested_Stop";
        case Ipopt::Feasible_Point_Found: return "Feasible_Point_Found";
        case Ipopt::Maximum_Iterations_Exceeded: return "Maximum_Iterations_Exceeded";
        case Ipopt::Restoration_Failed: return "Restoration_Failed";
        case Ipopt::Error_In_Step_Computation: return "Error_In_Step_Computation";
        case Ipopt::Maximum_CpuTime_Exceeded: return "Maximum_CpuTime_Exceeded";
        case Ipopt::Not_Enough_Degrees_Of_Freedom: return "Not_Enough_Degrees_Of_Freedom";
        case Ipopt::Invalid_Problem_Definition: return "Invalid_Problem_Definition";
        case Ipopt::Invalid_Option: return "Invalid_Option";
        case Ipopt::Invalid_Number_Detected: return "Invalid_Number_Detected";
        case Ipopt::Unrecoverable_Exception: return "Unrecoverable_Exception";
        case Ipopt::NonIpopt_Exception_Thrown: return "NonIpopt_Exception_Thrown";
        case Ipopt::Insufficient_Memory: return "Insufficient_Memory";
        case Ipopt::Internal_Error: return "Internal_Error";
    }
    return "Unknown_Status";
}

// The text Ipopt printed, on one line without surrounding blanks.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    size_t begin = text.find_first_not_of(" \t\r");
    size_t end = text.find_last_not_of(" \t\r");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// A numeric argument of `expected` doubles without NaN (NA included).
std::vector<double> numeric_arg(const char* fn, const char* arg, SEXP value, R_xlen_t expected) {
    if (TYPEOF(value) != REALSXP && TYPEOF(value) != INTSXP)
        cpp11::stop("%s: `%s` must be a numeric vector, not of type '%s'", fn, arg,
                    Rf_type2char(TYPEOF(value)));
    if (Rf_xlength(value) != expected)
        cpp11::stop("%s: `%s` has length %.0f, expected %.0f", fn, arg, (double)Rf_xlength(value),
                    (double)expected);
    std::vector<double> out((size_t)expected);
    for (R_xlen_t k = 0; k < expected; ++k) {
        double v = TYPEOF(value) == REALSXP ? REAL(value)[k]
                                            : (INTEGER(value)[k] == NA_INTEGER
                                                   ? NA_REAL
                                                   : (double)INTEGER(value)[k]);
        if (std::isnan(v)) cpp11::stop("%s: `%s` must not hold NA or NaN (entry %.0f)", fn, arg, (double)k + 1);
        out[(size_t)k] = v;
    }
    return out;
}

// Lower and upper bounds: lower <= upper entrywise; infinite bounds become
// Ipopt's infinity (any bound beyond it counts as none).
void check_bounds(const char* fn, const char* lo_arg, const char* up_arg, std::vector<double>& lo,
                  std::vector<double>& up, double lower_inf, double upper_inf) {
    for (size_t k = 0; k < lo.size(); ++k) {
        if (lo[k] > up[k])
            cpp11::stop("%s: `%s` exceeds `%s` at entry %.0f (%g > %g)", fn, lo_arg, up_arg,
                        (double)k + 1, lo[k], up[k]);
        if (lo[k] == R_PosInf)
            cpp11::stop("%s: `%s` must not be Inf (entry %.0f)", fn, lo_arg, (double)k + 1);
        if (up[k] == R_NegInf)
            cpp11::stop("%s: `%s` must not be -Inf (entry %.0f)", fn, up_arg, (double)k + 1);
        if (lo[k] == R_NegInf) lo[k] = lower_inf;
        if (up[k] == R_PosInf) up[k] = upper_inf;
    }
}

// A number as R would show it in a message.
std::string format_number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

// The values an option accepts, from its registration: "0 < tol",
// "0 <= print_level <= 12", or the list of valid strings.
std::string valid_values(const Ipopt::RegisteredOption& option, const std::string& name) {
    std::string out;
    if (option.Type() == Ipopt::OT_Number || option.Type() == Ipopt::OT_Integer) {
        bool integer = option.Type() == Ipopt::OT_Integer;
        if (!option.HasLower() && !option.HasUpper()) return out;
        if (option.HasLower())
            out += format_number(integer ? option.LowerInteger() : option.LowerNumber()) +
                   (!integer && option.LowerStrict() ? " < " : " <= ");
        out += name;
        if (option.HasUpper())
            out += std::string(!integer && option.UpperStrict() ? " < " : " <= ") +
                   format_number(integer ? option.UpperInteger() : option.UpperNumber());
        return out;
    }
    for (const auto& entry : option.GetValidStrings()) {
        if (entry.value_ == "*") return std::string();
        out += (out.empty() ? "\"" : ", \"") + entry.value_ + "\"";
    }
    return out;
}

// One option by name. The registered type decides the setter: a number, a
// whole number within int range, or a string (TRUE / FALSE give "yes" / "no").
// Unknown names and refused values are R errors carrying Ipopt's reason.
void set_option(const char* fn, Ipopt::IpoptApplication& app, RJournal& journal,
                const std::string& name, SEXP value) {
    if (name.empty()) cpp11::stop("%s: every entry of `options` must be named", fn);
    Ipopt::SmartPtr<const Ipopt::RegisteredOption> option = app.RegOptions()->GetOption(name);
    if (Ipopt::IsNull(option))
        cpp11::stop("%s: unknown Ipopt option `%s`", fn, name.c_str());
    if (Rf_xlength(value) != 1)
        cpp11::stop("%s: option `%s` must be a single value, got length %.0f", fn, name.c_str(),
                    (double)Rf_xlength(value));
    int type = TYPEOF(value);
    bool number = type == REALSXP || type == INTSXP;
    double d = type == REALSXP ? REAL(value)[0]
                               : (type == INTSXP && INTEGER(value)[0] != NA_INTEGER
                                      ? (double)INTEGER(value)[0]
                                      : NA_REAL);
    if ((number && std::isnan(d)) || (type == LGLSXP && LOGICAL(value)[0] == NA_LOGICAL) ||
        (type == STRSXP && STRING_ELT(value, 0) == NA_STRING))
        cpp11::stop("%s: option `%s` must not be NA", fn, name.c_str());
    std::string said;
    // Ipopt prints why it refuses a value; keep the text for the R error.
    auto attempt = [&](auto set) {
        journal.capture = &said;
        bool done = false;
        try {
            done = set();
        } catch (const Ipopt::IpoptException& e) {
            said += e.Message();
        } catch (...) {
        }
        journal.capture = nullptr;
        return done;
    };
    bool ok = false;
    switch (option->Type()) {
        case Ipopt::OT_Number:
            if (!number)
                cpp11::stop("%s: option `%s` takes a number, not a value of type '%s'", fn,
                            name.c_str(), Rf_type2char(type));
            ok = attempt([&] { return app.Options()->SetNumericValue(name, d); });
            break;
        case Ipopt::OT_Integer:
            if (!number || d != std::floor(d) || std::fabs(d) > INT_MAX)
                cpp11::stop("%s: option `%s` takes a whole number within integer range", fn,
                            name.c_str());
            ok = attempt([&] { return app.Options()->SetIntegerValue(name, (Ipopt::Index)d); });
            break;
        default: {
            std::string text;
            if (type == STRSXP)
                text = CHAR(STRING_ELT(value, 0));
            else if (type == LGLSXP)
                text = LOGICAL(value)[0] ? "yes" : "no";
            else
                cpp11::stop("%s: option `%s` takes a string, not a value of type '%s'", fn,
                            name.c_str(), Rf_type2char(type));
            ok = attempt([&] { return app.Options()->SetStringValue(name, text); });
            break;
        }
    }
    if (!ok) {
        // Ipopt's own text repeats the option's documentation: the accepted
        // values are taken from its registration instead, when it has them.
        std::string valid = valid_values(*option, name);
        if (valid.empty()) valid = one_line(said);
        std::string shown =
            type == STRSXP   ? "\"" + std::string(CHAR(STRING_ELT(value, 0))) + "\""
            : type == LGLSXP ? (LOGICAL(value)[0] ? "TRUE" : "FALSE")
                             : format_number(d);
        cpp11::stop("%s: invalid value %s for Ipopt option `%s`%s%s", fn, shown.c_str(),
                    name.c_str(), valid.empty() ? "" : "; valid: ", valid.c_str());
    }
}

bool has_name(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (names == R_NilValue) return false;
    for (R_xlen_t k = 0; k < Rf_xlength(list); ++k)
        if (std::string(CHAR(STRING_ELT(names, k))) == name) return true;
    return false;
}

SEXP list_element(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (names == R_NilValue) return R_NilValue;
    for (R_xlen_t k = 0; k < Rf_xlength(list); ++k)
        if (std::string(CHAR(STRING_ELT(names, k))) == name) return VECTOR_ELT(list, k);
    return R_NilValue;
}

// The sparsity phases and the Hessian values recurse once per level of
// nesting: refuse, with R's catchable C stack error, a problem whose deepest
// root would not fit in the C stack R has left (as the problem entry points
// do), with room for Ipopt's frames below the callbacks.
#if defined(__SANITIZE_ADDRESS__)
constexpr double stack_per_level = 512;
#else
constexpr double stack_per_level = 128;
#endif
constexpr double ipopt_frames = 256 * 1024;

void check_stack(problem* prob) {
    int depth = prob->objective->depth;
    for (int c = 0; c < prob->n_constraints; ++c)
        depth = std::max(depth, prob->constraints[c]->depth);
    cpp11::safe[R_CheckStack2]((size_t)(depth * stack_per_level + ipopt_frames));
}

// The coordinate structures Ipopt reads, built when missing.
void build_structures(problem* prob, bool exact_hessian) {
    check_stack(prob);
    problem_init_jacobian_coo(prob);
    if (exact_hessian) {
        problem_init_jacobian(prob);
        problem_init_hessian_coo_lower_triangular(prob);
    }
}

// Hooks asked once per iteration. Any jump out of R (an interrupt, an error
// in the user's function, a restart) ends inside R_ToplevelExec, never across
// Ipopt's frames. Errors and interrupts are caught as conditions, so the
// error's own message is kept; a jump that is neither (a restart such as
// invokeRestart("abort")) raised no new error, so nothing is read from R's
// last error message, which belongs to some earlier, unrelated error.
struct HookContext {
    SEXP callback = R_NilValue;
    bool callback_failed = false;      // the function raised an error
    std::string callback_error;        // its message
    bool callback_interrupted = false; // Ctrl-C while it ran
    bool callback_left = false;        // it left by a restart
    int left_at = 0;                   // the iteration it left at
};

bool no_interrupt(void*) {
    return R_ToplevelExec([](void*) { R_CheckUserInterrupt(); }, nullptr);
}

struct CallbackCall {
    HookContext* hooks;
    const IpoptIteration* row;
    SEXP expr;
    bool keep_going;
};

const char* const history_names[] = {"iter",  "mode",           "objective", "inf_pr",
                                      "inf_du", "mu",            "d_norm",    "regularization",
                                      "alpha_du", "alpha_pr",    "ls_trials"};
constexpr int history_columns = 11;

SEXP eval_callback(void* data) {
    return Rf_eval(static_cast<CallbackCall*>(data)->expr, R_GlobalEnv);
}

// An error or an interrupt raised by the user's function, after R has unwound
// to the handler: the solve stops, keeping the error's message.
SEXP callback_condition(SEXP condition, void* data) {
    CallbackCall* call = static_cast<CallbackCall*>(data);
    call->keep_going = false;
    if (Rf_inherits(condition, "interrupt")) {
        call->hooks->callback_interrupted = true;
        return R_NilValue;
    }
    call->hooks->callback_failed = true;
    SEXP get = PROTECT(Rf_lang2(Rf_install("conditionMessage"), condition));
    int error = 0;
    SEXP text = R_tryEvalSilent(get, R_BaseEnv, &error);
    if (!error && TYPEOF(text) == STRSXP && Rf_xlength(text) > 0)
        call->hooks->callback_error = one_line(CHAR(STRING_ELT(text, 0)));
    else
        call->hooks->callback_error = "an error whose message could not be read";
    UNPROTECT(1);
    return R_NilValue;
}

void call_callback(void* data) {
    CallbackCall* call = static_cast<CallbackCall*>(data);
    const IpoptIteration& r = *call->row;
    double values[history_columns] = {(double)r.iter, (double)r.mode, r.objective, r.inf_pr,
                                      r.inf_du,       r.mu,           r.d_norm,    r.regularization,
                                      r.alpha_du,     r.alpha_pr,     (double)r.ls_trials};
    SEXP row = PROTECT(Rf_allocVector(REALSXP, history_columns));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, history_columns));
    for (int k = 0; k < history_columns; ++k) {
        REAL(row)[k] = values[k];
        SET_STRING_ELT(names, k, Rf_mkChar(history_names[k]));
    }
    Rf_setAttrib(row, R_NamesSymbol, names);
    call->expr = PROTECT(Rf_lang2(call->hooks->callback, row));
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(classes, 0, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 1, Rf_mkChar("interrupt"));
    call->keep_going = true;
    SEXP result = PROTECT(
        R_tryCatch(eval_callback, call, classes, callback_condition, call, nullptr, nullptr));
    if (call->keep_going)
        call->keep_going = !(TYPEOF(result) == LGLSXP && Rf_xlength(result) == 1 &&
                             LOGICAL(result)[0] == FALSE);
    UNPROTECT(5);
}

bool on_iteration(const IpoptIteration& row, void* ctx) {
    HookContext* hooks = static_cast<HookContext*>(ctx);
    if (hooks->callback == R_NilValue) return true;
    CallbackCall call{hooks, &row, R_NilValue, false};
    if (!R_ToplevelExec(call_callback, &call)) {
        hooks->callback_left = true;
        hooks->left_at = row.iter;
        return false;
    }
    return call.keep_going;
}

cpp11::writable::doubles doubles_or_na(const std::vector<double>& v, int size) {
    cpp11::writable::doubles out(size);
    for (int k = 0; k < size; ++k) out[k] = (int)v.size() == size ? v[(size_t)k] : NA_REAL;
    return out;
}

SEXP history_list(const std::vector<IpoptIteration>& h) {
    using namespace cpp11::literals;
    int rows = (int)h.size();
    cpp11::writable::integers iter(rows), mode(rows), ls(rows);
    cpp11::writable::doubles obj(rows), pr(rows), du(rows), mu(rows), dn(rows), reg(rows),
        adu(rows), apr(rows);
    for (int k = 0; k < rows; ++k) {
        const IpoptIteration& r = h[(size_t)k];
        iter[k] = r.iter;
        mode[k] = r.mode;
        obj[k] = r.objective;
        pr[k] = r.inf_pr;
        du[k] = r.inf_du;
        mu[k] = r.mu;
        dn[k] = r.d_norm;
        reg[k] = r.regularization;
        adu[k] = r.alpha_du;
        apr[k] = r.alpha_pr;
        ls[k] = r.ls_trials;
    }
    return cpp11::writable::list({"iter"_nm = iter, "mode"_nm = mode, "objective"_nm = obj,
                                  "inf_pr"_nm = pr, "inf_du"_nm = du, "mu"_nm = mu,
                                  "d_norm"_nm = dn, "regularization"_nm = reg,
                                  "alpha_du"_nm = adu, "alpha_pr"_nm = apr, "ls_trials"_nm = ls});
}

// For the duration of a solve, glibc's allocator keeps the memory it is
// given back instead of returning it to the system. MUMPS allocates and
// frees its work arrays at every factorisation; glibc maps such large
// blocks afresh each time and unmaps them on release, so every iteration
// pays page faults and the kernel's zeroing of the same memory again (a
// third of the CPU time of a 10^6 Rosenbrock solve, measured with perf;
// bench/bench_ipopt.R). Large blocks then come from the heap, which is not
// trimmed while the solve runs; afterwards the defaults are restored and
// the free memory released (malloc_trim). KETRIN_IPOPT_KEEP_MEMORY=0 in
// the environment turns this off.
class KeepMemoryDuringSolve {
  public:
    KeepMemoryDuringSolve() {
#if defined(__GLIBC__)
        const char* env = std::getenv("KETRIN_IPOPT_KEEP_MEMORY");
        if (env && env[0] == '0') return;
        active_ = mallopt(M_MMAP_MAX, 0) == 1;
        if (!active_) return;
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
        mallopt(M_TOP_PAD, 64 << 20);
#endif
    }
    ~KeepMemoryDuringSolve() {
#if defined(__GLIBC__)
        if (!active_) return;
        // glibc's documented defaults
        mallopt(M_MMAP_MAX, 65536);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        mallopt(M_TOP_PAD, 128 * 1024);
        malloc_trim(0);
#endif
    }
    KeepMemoryDuringSolve(const KeepMemoryDuringSolve&) = delete;
    KeepMemoryDuringSolve& operator=(const KeepMemoryDuringSolve&) = delete;

  private:
    bool active_ = false;
};

double seconds_since(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace

std::string kt_ipopt_version() { return IPOPT_VERSION; }

// Solves min f(x) s.t. cl <= g(x) <= cu, lower <= x <= upper over the
// problem's objective f and stacked constraints g, starting at `start`.
// `options`: a named list of Ipopt options; `warm`: NULL or a list with any of
// z_lower, z_upper (n) and lambda (m), which turns on
// warm_start_init_point unless `options` sets it; `callback`: NULL or an R
// function called once per iteration with the history row, FALSE to stop.
SEXP kt_ipopt_solve(SEXP handle, SEXP start, SEXP lower, SEXP upper, SEXP cl, SEXP cu,
                    SEXP options, SEXP warm, SEXP callback) {
    using namespace cpp11::literals;
    const char* fn = "kt_ipopt_solve";
    problem* prob = unwrap_problem(handle);
    const int n = prob->n_vars;
    const int m = prob->total_constraint_size;

    std::vector<double> x0 = numeric_arg(fn, "start", start, n);
    std::vector<double> lo = numeric_arg(fn, "lower", lower, n);
    std::vector<double> up = numeric_arg(fn, "upper", upper, n);
    std::vector<double> glo = numeric_arg(fn, "cl", cl, m);
    std::vector<double> gup = numeric_arg(fn, "cu", cu, m);
    for (int k = 0; k < n; ++k)
        if (!std::isfinite(x0[(size_t)k]))
            cpp11::stop("%s: `start` must be finite (entry %d)", fn, k + 1);
    if (options != R_NilValue && TYPEOF(options) != VECSXP)
        cpp11::stop("%s: `options` must be a named list", fn);
    if (warm != R_NilValue && TYPEOF(warm) != VECSXP)
        cpp11::stop("%s: `warm` must be NULL or a list", fn);
    if (callback != R_NilValue && !Rf_isFunction(callback))
        cpp11::stop("%s: `callback` must be NULL or a function", fn);

    std::vector<double> z_lower, z_upper, lambda;
    if (warm != R_NilValue) {
        SEXP v;
        if ((v = list_element(warm, "z_lower")) != R_NilValue) z_lower = numeric_arg(fn, "warm$z_lower", v, n);
        if ((v = list_element(warm, "z_upper")) != R_NilValue) z_upper = numeric_arg(fn, "warm$z_upper", v, n);
        if ((v = list_element(warm, "lambda")) != R_NilValue) lambda = numeric_arg(fn, "warm$lambda", v, m);
    }

    Ipopt::SmartPtr<Ipopt::IpoptApplication> app = new Ipopt::IpoptApplication(false, false);
    Ipopt::SmartPtr<RJournal> journal = new RJournal();
    app->Jnlst()->AddJournal(Ipopt::GetRawPtr(journal));
    {
        std::string said;
        journal->capture = &said;
        Ipopt::ApplicationReturnStatus init = app->Initialize("");
        journal->capture = nullptr;
        if (init != Ipopt::Solve_Succeeded)
            cpp11::stop("%s: Ipopt failed to initialise (%s)%s%s", fn, status_name(init),
                        said.empty() ? "" : ": ", one_line(said).c_str());
    }
    if (options != R_NilValue && Rf_xlength(options) > 0) {
        SEXP names = Rf_getAttrib(options, R_NamesSymbol);
        if (names == R_NilValue) cpp11::stop("%s: every entry of `options` must be named", fn);
        for (R_xlen_t k = 0; k < Rf_xlength(options); ++k) {
            SEXP name = STRING_ELT(names, k);
            set_option(fn, *app, *journal, name == NA_STRING ? "" : CHAR(name),
                       VECTOR_ELT(options, k));
        }
    }
    bool warm_multipliers = !z_lower.empty() || !z_upper.empty() || !lambda.empty();
    if (warm_multipliers && !(options != R_NilValue && has_name(options, "warm_start_init_point")))
        app->Options()->SetStringValue("warm_start_init_point", "yes");

    // The journal prints what print_level asks for; at level 0 nothing, not
    // even Ipopt's banner (unless `sb` is set).
    Ipopt::Index print_level = 5;
    app->Options()->GetIntegerValue("print_level", print_level, "");
    journal->SetAllPrintLevels(
        (Ipopt::EJournalLevel)std::max(0, std::min<int>(print_level, Ipopt::J_ALL)));
    if (print_level == 0 && !(options != R_NilValue && has_name(options, "sb")))
        app->Options()->SetStringValue("sb", "yes");
    // An `output_file` is opened here: options are set after Initialize(),
    // which would otherwise have opened it.
    std::string output_file;
    if (app->Options()->GetStringValue("output_file", output_file, "") && !output_file.empty()) {
        Ipopt::Index file_level = 5;
        app->Options()->GetIntegerValue("file_print_level", file_level, "");
        if (!app->OpenOutputFile(output_file, (Ipopt::EJournalLevel)std::max(
                                                  0, std::min<int>(file_level, Ipopt::J_ALL))))
            cpp11::stop("%s: cannot open Ipopt's `output_file` \"%s\"", fn, output_file.c_str());
    }
    std::string hessian;
    app->Options()->GetStringValue("hessian_approximation", hessian, "");
    double lower_inf = -1e19, upper_inf = 1e19;
    app->Options()->GetNumericValue("nlp_lower_bound_inf", lower_inf, "");
    app->Options()->GetNumericValue("nlp_upper_bound_inf", upper_inf, "");
    check_bounds(fn, "lower", "upper", lo, up, lower_inf, upper_inf);
    check_bounds(fn, "cl", "cu", glo, gup, lower_inf, upper_inf);

    IpoptInput input;
    input.x = x0.data();
    input.lower = lo.data();
    input.upper = up.data();
    input.cl = glo.data();
    input.cu = gup.data();
    input.z_lower = z_lower.empty() ? nullptr : z_lower.data();
    input.z_upper = z_upper.empty() ? nullptr : z_upper.data();
    input.lambda = lambda.empty() ? nullptr : lambda.data();
    input.exact_hessian = hessian != "limited-memory";

    auto setup = std::chrono::steady_clock::now();
    build_structures(prob, input.exact_hessian);
    double structure_seconds = seconds_since(setup);

    HookContext hook_context;
    hook_context.callback = callback;
    IpoptHooks hooks;
    hooks.no_interrupt = no_interrupt;
    hooks.on_iteration = on_iteration;
    hooks.ctx = &hook_context;
    Ipopt::SmartPtr<ProblemTNLP> tnlp = new ProblemTNLP(prob, input, hooks);
    DeferredUserFunctionErrors user_function_errors;

    auto begin = std::chrono::steady_clock::now();
    Ipopt::ApplicationReturnStatus status = Ipopt::Internal_Error;
    std::string thrown;
    try {
        KeepMemoryDuringSolve keep_memory;
        status = app->OptimizeTNLP(Ipopt::GetRawPtr(tnlp));
    } catch (const Ipopt::IpoptException& e) {
        thrown = e.Message();
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "unknown exception";
    }
    double total_seconds = seconds_since(begin);
    if (!tnlp->failure.empty()) {
        user_function_errors.raise();  // a smooth function's failure: its own condition
        cpp11::stop("%s", tnlp->failure.c_str());
    }
    if (hook_context.callback_failed)
        cpp11::stop("%s: `callback` failed: %s", fn, hook_context.callback_error.c_str());
    if (hook_context.callback_interrupted) tnlp->stop = IpoptStop::interrupt;
    if (!thrown.empty()) cpp11::stop("%s: Ipopt failed: %s", fn, thrown.c_str());

    // Ipopt moves its final point back inside the original bounds (it relaxes
    // them slightly while it iterates) after its last evaluation: the
    // objective and constraints are those of the point returned.
    if (tnlp->finalized && (int)tnlp->x.size() == n &&
        std::all_of(tnlp->x.begin(), tnlp->x.end(), [](double v) { return std::isfinite(v); })) {
        tnlp->objective = problem_objective_forward(prob, tnlp->x.data());
        if (m > 0) {
            problem_constraint_forward(prob, tnlp->x.data());
            tnlp->constraints.assign(prob->constraint_values, prob->constraint_values + m);
        }
    }

    int iterations = tnlp->history.empty() ? 0 : tnlp->history.back().iter;
    Ipopt::SmartPtr<Ipopt::SolveStatistics> stats = app->Statistics();
    if (Ipopt::IsValid(stats)) iterations = stats->IterationCount();

    // How the driver stopped the solve, when it did; the R layer words every
    // other status.
    std::string message;
    const char* callback_exit = "";
    if (tnlp->stop == IpoptStop::interrupt) {
        message = "interrupted by the user: the result holds the last iterate";
    } else if (hook_context.callback_left) {
        callback_exit = "restart";
        message = "`callback` left by a restart (such as invokeRestart(\"abort\")) at iteration " +
                  std::to_string(hook_context.left_at) + ": the result holds the last iterate";
    } else if (tnlp->stop == IpoptStop::user) {
        message = "stopped by `callback`: the result holds the last iterate";
    }

    double eval = tnlp->eval_seconds;
    return cpp11::writable::list({
        "x"_nm = doubles_or_na(tnlp->x, n),
        "objective"_nm = tnlp->finalized ? tnlp->objective : NA_REAL,
        "constraints"_nm = doubles_or_na(tnlp->constraints, m),
        "multipliers"_nm = cpp11::writable::list({"constraints"_nm = doubles_or_na(tnlp->lambda, m),
                                                  "lower"_nm = doubles_or_na(tnlp->z_lower, n),
                                                  "upper"_nm = doubles_or_na(tnlp->z_upper, n)}),
        "status"_nm = status_name(status),
        "status_code"_nm = (int)status,
        "message"_nm = message,
        "callback_exit"_nm = callback_exit,
        "iterations"_nm = iterations,
        "history"_nm = history_list(tnlp->history),
        "time"_nm = cpp11::writable::doubles({"total"_nm = total_seconds + structure_seconds,
                                              "ipopt"_nm = std::max(0.0, total_seconds - eval),
                                              "ketrin"_nm = eval,
                                              "structure"_nm = structure_seconds}),
        "evaluations"_nm = cpp11::writable::doubles({"objective"_nm = (double)tnlp->n_f,
                                                     "constraints"_nm = (double)tnlp->n_g,
                                                     "gradient"_nm = (double)tnlp->n_grad,
                                                     "jacobian"_nm = (double)tnlp->n_jac,
                                                     "hessian"_nm = (double)tnlp->n_hess}),
        "nnz"_nm = cpp11::writable::doubles(
            {"jacobian"_nm = m > 0 && prob->jacobian_coo ? (double)prob->jacobian_coo->nnz : 0.0,
             "hessian"_nm = input.exact_hessian && prob->hessian_coo ? (double)prob->hessian_coo->nnz
                                                                     : NA_REAL}),
    });
}

// Runs the callbacks Ipopt would call, once each, at x with the given
// obj_factor and multipliers, and returns exactly what Ipopt would receive:
// sizes, the objective, constraints, gradient, and the Jacobian and
// lower-triangle Hessian patterns and values. The values are asked first
// (Hessian, Jacobian, gradient, constraints, objective), the reverse of
// Ipopt's usual order, so the callbacks' own forwards are exercised.
SEXP kt_ipopt_callbacks(SEXP handle, SEXP x, double obj_factor, SEXP lambda) {
    using namespace cpp11::literals;
    const char* fn = "kt_ipopt_callbacks";
    problem* prob = unwrap_problem(handle);
    const int n = prob->n_vars;
    const int m = prob->total_constraint_size;
    std::vector<double> point = numeric_arg(fn, "x", x, n);
    std::vector<double> w = numeric_arg(fn, "lambda", lambda, m);
    build_structures(prob, true);

    IpoptInput input;
    Ipopt::SmartPtr<ProblemTNLP> tnlp = new ProblemTNLP(prob, input, IpoptHooks());
    DeferredUserFunctionErrors user_function_errors;
    Ipopt::Index nn, mm, nnz_jac, nnz_h;
    Ipopt::TNLP::IndexStyleEnum style;
    tnlp->get_nlp_info(nn, mm, nnz_jac, nnz_h, style);
    std::vector<Ipopt::Index> jr((size_t)nnz_jac), jc((size_t)nnz_jac), hr((size_t)nnz_h),
        hc((size_t)nnz_h);
    std::vector<double> jv((size_t)nnz_jac), hv((size_t)nnz_h), grad((size_t)n), g((size_t)m);
    double f = NA_REAL;
    tnlp->eval_jac_g(nn, nullptr, false, mm, nnz_jac, jr.data(), jc.data(), nullptr);
    tnlp->eval_h(nn, nullptr, false, 0, mm, nullptr, false, nnz_h, hr.data(), hc.data(), nullptr);
    bool ok = tnlp->eval_h(nn, point.data(), true, obj_factor, mm, w.data(), true, nnz_h,
                           nullptr, nullptr, hv.data()) &&
              tnlp->eval_jac_g(nn, point.data(), false, mm, nnz_jac, nullptr, nullptr,
                               jv.data()) &&
              tnlp->eval_grad_f(nn, point.data(), false, grad.data()) &&
              tnlp->eval_g(nn, point.data(), false, mm, g.data()) &&
              tnlp->eval_f(nn, point.data(), false, f);
    if (!ok) {
        user_function_errors.raise();
        cpp11::stop("%s", tnlp->failure.c_str());
    }

    auto ints = [](const std::vector<Ipopt::Index>& v) {
        cpp11::writable::integers out((R_xlen_t)v.size());
        for (size_t k = 0; k < v.size(); ++k) out[(R_xlen_t)k] = v[k];
        return out;
    };
    auto reals = [](const std::vector<double>& v) {
        cpp11::writable::doubles out((R_xlen_t)v.size());
        for (size_t k = 0; k < v.size(); ++k) out[(R_xlen_t)k] = v[k];
        return out;
    };
    return cpp11::writable::list({"n"_nm = (int)nn, "m"_nm = (int)mm, "objective"_nm = f,
                                  "constraints"_nm = reals(g), "gradient"_nm = reals(grad),
                                  "jacobian_rows"_nm = ints(jr), "jacobian_cols"_nm = ints(jc),
                                  "jacobian_values"_nm = reals(jv), "hessian_rows"_nm = ints(hr),
                                  "hessian_cols"_nm = ints(hc), "hessian_values"_nm = reals(hv)});
}

#endif  // KETRIN_HAVE_IPOPT
