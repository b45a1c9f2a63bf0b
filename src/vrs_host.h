// The library's only window on R: errors, warnings, printing, interrupts,
// and the rules that keep R's long jumps and C++ unwinding apart.
//
// Inside the library failures are C++ exceptions, so that every scratch
// array and record owned by an RAII holder is released on the way out.
// At the edge of the library (boundary: every exported function, and every
// call of the library from a .Call routine) they turn back into what C
// callers and R expect: an R error raised by Rf_error (or an error
// condition of its own class), or the resumption of an R error that a
// callback raised. Code that calls into R or into a caller's callback runs
// under unwind_protect (or callback), which turns R's long jump into an
// unwind_exception carrying R's token.
#ifndef VRS_HOST_H
#define VRS_HOST_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>
#include <R_ext/Print.h>
#include <R_ext/Utils.h>

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <type_traits>

namespace vrs {

// An error of the library itself, raised with vrs::error.
class r_error : public std::exception {
 public:
  explicit r_error(std::string msg) : msg_(std::move(msg)) {}
  const char *what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// An error that R code tells apart by its class rather than by its
// message: at the boundary it becomes a condition of class
// c(r_class, "error", "condition") with the message and a field `value`.
// r_class must be a string literal.
class classed_error : public r_error {
 public:
  classed_error(const char *r_class, int value, std::string msg)
      : r_error(std::move(msg)), r_class(r_class), value(value) {}
  const char *r_class;
  int value;
};

// An R error (or interrupt) caught on its way out of R code; resumed with
// R_ContinueUnwind at the boundary.
class unwind_exception : public std::exception {
 public:
  explicit unwind_exception(SEXP token) : token(token) {}
  const char *what() const noexcept override { return "R error"; }
  SEXP token;
};

inline std::string vformat(const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int len = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (len < 0) return std::string(fmt);
  std::string out(static_cast<size_t>(len) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), fmt, ap);
  out.resize(static_cast<size_t>(len));
  return out;
}

#if defined(__GNUC__)
#define VRS_PRINTF(fmt_pos, arg_pos) __attribute__((format(printf, fmt_pos, arg_pos)))
#else
#define VRS_PRINTF(fmt_pos, arg_pos)
#endif

[[noreturn]] inline void error(const char *fmt, ...) VRS_PRINTF(1, 2);
inline void error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  throw r_error(std::move(msg));
}

[[noreturn]] inline void error_of_class(const char *r_class, int value, const char *fmt, ...)
    VRS_PRINTF(3, 4);
inline void error_of_class(const char *r_class, int value, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  throw classed_error(r_class, value, std::move(msg));
}

// Signals the condition of a classed_error through R's stop(), as R code
// would, which leaves by a long jump.
inline void stop_with_class(const char *r_class, int value, const char *msg) {
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(msg));
  SET_VECTOR_ELT(condition, 2, Rf_ScalarInteger(value));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("value"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(classes, 0, Rf_mkChar(r_class));
  SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
  Rf_eval(call, R_BaseEnv);
  UNPROTECT(4);
}

// One continuation token for the whole session, as R allows reusing it.
inline SEXP unwind_token() {
  static SEXP token = [] {
    SEXP t = R_MakeUnwindCont();
    R_PreserveObject(t);
    return t;
  }();
  return token;
}

// Runs code that may leave through an R long jump (R API calls only: no
// C++ object with a destructor may live inside `code` across such a call).
// The token's CAR holds the value of a jump that is still unwinding through
// C++ frames; destructors on that way may call this again (to release
// CHOLMOD's state, say), so a call that ends normally while an exception is
// in flight puts that value back rather than clearing it. Nothing allocates
// between R_UnwindProtect storing its result there and the restore, so the
// value stays reachable.
template <typename F>
void unwind_protect(F &&code) {
  using Fn = typename std::remove_reference<F>::type;
  SEXP token = unwind_token();
  SEXP pending = CAR(token);
  std::jmp_buf jmpbuf;
  if (setjmp(jmpbuf)) throw unwind_exception(token);
  R_UnwindProtect(
      [](void *data) -> SEXP {
        (*static_cast<Fn *>(data))();
        return R_NilValue;
      },
      static_cast<void *>(&code),
      [](void *buf, Rboolean jump) {
        if (jump == TRUE) std::longjmp(*static_cast<std::jmp_buf *>(buf), 1);
      },
      static_cast<void *>(&jmpbuf), token);
  SETCAR(token, std::uncaught_exceptions() > 0 ? pending : R_NilValue);
}

// Runs the body of an exported function or of a .Call routine: the edge
// of the library, where exceptions end. An unwind_exception resumes R's
// unwinding, a classed_error becomes an R condition of its class, any
// other exception an R error with its message. Boundaries do not nest
// directly: inside the library, code calls the internal functions, and a
// caller's callback that calls an exported function runs under callback(),
// which catches the R error of that function's own boundary.
template <typename F>
auto boundary(F &&body) -> decltype(body()) {
  SEXP token = nullptr;
  const char *r_class = nullptr;
  int value = 0;
  char msg[8192];
  msg[0] = '\0';
  try {
    return body();
  } catch (const unwind_exception &e) {
    token = e.token;
  } catch (const std::bad_alloc &) {
    std::snprintf(msg, sizeof msg, "memory exhausted");
  } catch (const classed_error &e) {
    r_class = e.r_class;
    value = e.value;
    std::snprintf(msg, sizeof msg, "%s", e.what());
  } catch (const std::exception &e) {
    std::snprintf(msg, sizeof msg, "%s", e.what());
  } catch (...) {
    std::snprintf(msg, sizeof msg, "unexpected C++ exception");
  }
  if (token != nullptr) R_ContinueUnwind(token);
  if (r_class != nullptr) stop_with_class(r_class, value, msg);
  Rf_error("%s", msg);
}

// Calls a caller-supplied function (a user callback); an R error it
// raises comes back here as an unwind_exception.
template <typename F>
void callback(F &&code) {
  unwind_protect(code);
}

// An R warning; with options(warn = 2) R turns it into an error, which
// then unwinds like any other.
inline void warning(const char *fmt, ...) VRS_PRINTF(1, 2);
inline void warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  const char *text = msg.c_str();
  unwind_protect([text] { Rf_warning("%s", text); });
}

// Diagnostics on R's error stream.
inline void eprintf(const char *fmt, ...) VRS_PRINTF(1, 2);
inline void eprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  REvprintf(fmt, ap);
  va_end(ap);
}

// Stops with an error that names the function and the argument when a
// pointer that the caller must pass is null.
inline void require(const void *pointer, const char *function, const char *argument) {
  if (pointer == nullptr) error("%s(): %s must not be null", function, argument);
}

inline void check_interrupt() {
  unwind_protect([] { R_CheckUserInterrupt(); });
}

}  // namespace vrs

#endif  // VRS_HOST_H
