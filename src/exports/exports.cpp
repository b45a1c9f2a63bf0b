// The exported functions of vorsel.h, generated from its list
// (vorsel_exports.h), and those registered for the tests only
// (test_exports.h): each one runs its internal counterpart in namespace
// vrs inside a boundary, which turns the library's exceptions into R
// errors for C callers. Nothing inside the library calls them.
#include "cholmod/vrs_cholmod.h"
#include "diagnostics/vrs_diagnostics.h"
#include "hessian/vrs_hessian.h"
#include "r_interface/r_interface.h"
#include "solver/vrs.h"
#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

#define VRS_EXPORT(ret, name, internal, params, args) \
  ret name params { return vrs::boundary([&] { return vrs::internal args; }); }
#define VRS_EXPORT_VOID(name, internal, params, args) \
  void name params { vrs::boundary([&] { vrs::internal args; }); }
extern "C" {
#include "vorsel_exports.h"
#include "exports/test_exports.h"
}
#undef VRS_EXPORT
#undef VRS_EXPORT_VOID
