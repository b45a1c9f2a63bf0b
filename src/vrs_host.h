// The library's only window on R: errors, warnings, printing, interrupts,
// and the rules that keep R's long jumps and C++ unwinding apart.
//
// Inside the library failures are C++ exceptions, so that every scratch
// array and record owned by an RAII holder is released on the way out.
// At the edge of every exported function (boundary) they turn back into
// what C callers and R expect: an R error raised by Rf_error, or the
// resumption of an R error that a callback raised. Code that calls into R
// or into a caller's callback runs under unwind_protect (or callback),
// which turns R's long jump into an unwind_exception carrying R's token.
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

// Depth of exported-function calls on the stack: only the outermost one
// converts exceptions into R errors, inner ones let them pass.
inline int &boundary_depth() {
  static int depth = 0;
  return depth;
}

// Runs the body of an exported function (or .Call routine). Exceptions
// end here: an unwind_exception resumes R's unwinding, any other one
// becomes an R error with its message.
template <typename F>
auto boundary(F &&body) -> decltype(body()) {
  if (boundary_depth() > 0) return body();
  SEXP token = nullptr;
  char msg[8192];
  msg[0] = '\0';
  {
    struct level {
      level() { ++boundary_depth(); }
      ~level() { --boundary_depth(); }
    };
    try {
      level inside;
      return body();
    } catch (const unwind_exception &e) {
      token = e.token;
    } catch (const std::bad_alloc &) {
      std::snprintf(msg, sizeof msg, "memory exhausted");
    } catch (const std::exception &e) {
      std::snprintf(msg, sizeof msg, "%s", e.what());
    } catch (...) {
      std::snprintf(msg, sizeof msg, "unexpected C++ exception");
    }
  }
  if (token != nullptr) R_ContinueUnwind(token);
  Rf_error("%s", msg);
}

// Calls a caller-supplied function (a user callback). It runs outside
// every boundary, so the library functions it calls report errors the C
// way; an R error it raises comes back here as an unwind_exception.
template <typename F>
void callback(F &&code) {
  struct outside {
    int saved = boundary_depth();
    outside() { boundary_depth() = 0; }
    ~outside() { boundary_depth() = saved; }
  } scope;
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

inline void check_interrupt() {
  unwind_protect([] { R_CheckUserInterrupt(); });
}

}  // namespace vrs

#endif  // VRS_HOST_H
