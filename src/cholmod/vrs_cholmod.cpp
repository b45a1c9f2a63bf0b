#include "vrs_cholmod.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

// Every CHOLMOD call runs under unwind_protect: the error handler that
// Matrix installs in the common block reports through Rf_error and
// Rf_warning, whose long jumps must become C++ unwinding here.

// The arrays may move between calls while the pattern stays, so they are
// taken anew at every call.
static void point_matrix_at(vrs_cholmod_state *s, const vrs_ccsm *A) {
  s->matrix_header.p = A->colptr;
  s->matrix_header.i = A->rowidx;
  s->matrix_header.x = A->val;
}

// matrix_header describes the lower triangle of A in place (no copy).
static void describe_matrix(vrs_cholmod_state *s, const vrs_ccsm *A) {
  cholmod_sparse *h = &s->matrix_header;
  h->nrow = h->ncol = static_cast<size_t>(s->order);
  h->nzmax = static_cast<size_t>(A->nnz);
  h->nz = h->z = nullptr;
  h->stype = -1;
  h->itype = CHOLMOD_INT;
  h->xtype = CHOLMOD_REAL;
  h->dtype = CHOLMOD_DOUBLE;
  h->sorted = 1;
  h->packed = 1;
  point_matrix_at(s, A);
}

// rhs_header is a one-column view of the caller's right-hand side; its
// value array is set at every solve.
static void describe_rhs(vrs_cholmod_state *s) {
  cholmod_dense *h = &s->rhs_header;
  h->nrow = h->nzmax = h->d = static_cast<size_t>(s->order);
  h->ncol = 1;
  h->x = h->z = nullptr;
  h->xtype = CHOLMOD_REAL;
  h->dtype = CHOLMOD_DOUBLE;
}

// Releases the record at *state and everything CHOLMOD holds for it.
static void release(vrs_cholmod_state **state) {
  vrs_cholmod_state *s = *state;
  vrs::unwind_protect([s] {
    M_cholmod_free_factor(&s->factor, &s->common);
    M_cholmod_finish(&s->common);
  });
  std::free(s);
  *state = nullptr;
}

// The place that the failure message of a record's request names: part
// of the interface, hence not __FILE__ and __LINE__.
static const char *const record_request_module = "vrs_cholmod";
static const int record_request_line = 80;

// A record with CHOLMOD started, for matrices of the given order.
static vrs_cholmod_state *new_record(int order) {
  std::unique_ptr<vrs_cholmod_state, vrs::free_deleter> owner(static_cast<vrs_cholmod_state *>(
      vrs::emalloc(record_request_module, record_request_line, sizeof(vrs_cholmod_state))));
  vrs_cholmod_state *s = owner.get();
  s->order = order;
  s->factor = nullptr;
  vrs::unwind_protect([s] { vrs_matrix_cholmod_start(&s->common); });
  return owner.release();
}

// The symbolic analysis of A with the common block's settings.
static cholmod_factor *analysis(vrs_cholmod_state *s) {
  cholmod_factor *factor = nullptr;
  vrs::unwind_protect([s, &factor] { factor = M_cholmod_analyze(&s->matrix_header, &s->common); });
  if (factor == nullptr) vrs::error("Unsuccessful termination of cholmod_analyze()\n");
  return factor;
}

// The symbolic analysis of A, kept for the whole series.
static void analyse(vrs_cholmod_state *s, const vrs_ccsm *A) {
  describe_matrix(s, A);
  s->factor = analysis(s);
  describe_rhs(s);
}

// The common block's choice of orderings and of the kind of factor, put
// back when the object goes.
class ordering_settings {
 public:
  explicit ordering_settings(cholmod_common *c)
      : c_(c),
        nmethods_(c->nmethods),
        ordering_(c->method[0].ordering),
        postorder_(c->postorder),
        supernodal_(c->supernodal) {}
  ~ordering_settings() {
    c_->nmethods = nmethods_;
    c_->method[0].ordering = ordering_;
    c_->postorder = postorder_;
    c_->supernodal = supernodal_;
  }
  ordering_settings(const ordering_settings &) = delete;
  ordering_settings &operator=(const ordering_settings &) = delete;

 private:
  cholmod_common *c_;
  int nmethods_, ordering_, postorder_, supernodal_;
};

// Whether CHOLMOD's analysis with the common block's settings makes a
// supernodal factor of one with fill lnz and operation count fl.
static bool supernodal_choice(const cholmod_common *c, double lnz, double fl) {
  return c->supernodal > CHOLMOD_AUTO ||
         (c->supernodal == CHOLMOD_AUTO && lnz > 0 && fl / lnz >= c->supernodal_switch);
}

// The analysis in the natural order, without the postordering that would
// make CHOLMOD treat it as a permutation; lnz and fl receive its fill and
// its operation count. It is simplicial: only a simplicial factor in this
// order is used, and the supernodal analysis of an order with much fill
// (a dense column first) would be large or refused as too large.
static cholmod_factor *natural_analysis(vrs_cholmod_state *s, double *lnz, double *fl) {
  cholmod_common *c = &s->common;
  ordering_settings kept(c);
  c->nmethods = 1;
  c->method[0].ordering = CHOLMOD_NATURAL;
  c->postorder = 0;
  c->supernodal = CHOLMOD_SIMPLICIAL;
  cholmod_factor *factor = analysis(s);
  *lnz = c->lnz;
  *fl = c->fl;
  return factor;
}

// The work arrays that the analysis grew stay in the common block until it
// is finished, and the factorizations need fewer. A restarted block has
// the same settings and takes the factorizations' work arrays at the first
// of them.
static void restart_common(vrs_cholmod_state *s) {
  vrs::unwind_protect([s] {
    M_cholmod_finish(&s->common);
    vrs_matrix_cholmod_start(&s->common);
  });
}

// The analysis into s->factor: the natural order when it fills L no more
// and takes no more operations than the fill-reducing one, and the
// factorization stays simplicial (returns true then); CHOLMOD's simplicial
// factorization reads the upper triangle of a matrix in that order in
// place, where it makes a permuted transposed copy of the matrix in every
// other case. L holds at least the lower_entries entries of the lower
// triangle, so when the natural order adds none no order does better.
static bool choose_order(vrs_cholmod_state *s, double lower_entries) {
  double natural_lnz = 0.0, natural_fl = 0.0;
  s->factor = natural_analysis(s, &natural_lnz, &natural_fl);
  const bool simplicial = !supernodal_choice(&s->common, natural_lnz, natural_fl);
  if (simplicial && natural_lnz <= lower_entries) return true;
  cholmod_factor *reduced = analysis(s);
  const bool natural = simplicial && !reduced->is_super && natural_lnz <= s->common.lnz &&
                       natural_fl <= s->common.fl;
  cholmod_factor *dropped = natural ? reduced : s->factor;
  if (!natural) s->factor = reduced;
  vrs::unwind_protect([s, &dropped] { M_cholmod_free_factor(&dropped, &s->common); });
  return natural;
}

// CHOLMOD's simplicial factorization is LDL' and stops at a zero pivot
// only: a negative entry of D means that A is not positive definite, and
// its "solution" would be a step that raises the sum of squares' model.
// Testing D keeps the factorization and its solutions as they are (an LL'
// request would round every solution through square roots). The
// supernodal factorization is LL' and reports such a matrix in minor.
bool vrs::cholmod_positive_pivots(const cholmod_factor *L) {
  if (L->is_super || L->is_ll) return true;
  const int *Lp = static_cast<const int *>(L->p);
  const double *Lx = static_cast<const double *>(L->x);
  for (size_t j = 0; j < L->n; ++j)
    if (!(Lx[Lp[j]] > 0)) return false;
  return true;
}

// Solves through a simplicial LDL' factor in the natural order (the
// series of cholmod_begin_series in the upper layout) need no permutation,
// so they run in x itself; CHOLMOD's solve would take five vectors of
// working storage, which would make the solve the fit's largest moment.
static bool solves_in_place(const cholmod_factor *L) {
  return L->ordering == CHOLMOD_NATURAL && !L->is_super && !L->is_ll;
}

// x = L^-T D^-1 L^-1 B, column by column of the unit lower triangular L
// (diagonal first, D on it); x may be B itself.
static void solve_in_place(const cholmod_factor *L, const double *B, double *x) {
  const int n = static_cast<int>(L->n);
  const int *Lp = static_cast<const int *>(L->p), *Li = static_cast<const int *>(L->i);
  const int *Lnz = static_cast<const int *>(L->nz);
  const double *Lx = static_cast<const double *>(L->x);
  if (x != B) std::memcpy(x, B, static_cast<size_t>(n) * sizeof(double));
  for (int j = 0; j < n; ++j) {
    const double y = x[j];
    for (int p = Lp[j] + 1; p < Lp[j] + Lnz[j]; ++p) x[Li[p]] -= Lx[p] * y;
  }
  for (int j = n - 1; j >= 0; --j) {
    double y = x[j] / Lx[Lp[j]];
    for (int p = Lp[j] + 1; p < Lp[j] + Lnz[j]; ++p) y -= Lx[p] * x[Li[p]];
    x[j] = y;
  }
}

// x = A \ B with the kept analysis; 1 solved, 0 factorization failed or
// A not positive definite (x untouched then).
static int factorize_and_solve(vrs_cholmod_state *s, const vrs_ccsm *A, const double *B, double *x) {
  point_matrix_at(s, A);
  int factorized = 0;
  vrs::unwind_protect([s, &factorized] {
    factorized = M_cholmod_factorize(&s->matrix_header, s->factor, &s->common);
  });
  if (!factorized) {
    vrs::eprintf("Unsuccessful termination of cholmod_factorize()\n");
    return 0;
  }
  if (s->factor->minor < s->factor->n || !vrs::cholmod_positive_pivots(s->factor)) return 0;

  if (solves_in_place(s->factor)) {
    solve_in_place(s->factor, B, x);
    return 1;
  }
  // CHOLMOD only reads B; its header type has no const member.
  s->rhs_header.x = const_cast<double *>(B);
  cholmod_dense *solution = nullptr;
  vrs::unwind_protect([s, &solution] {
    solution = M_cholmod_solve(CHOLMOD_A, s->factor, &s->rhs_header, &s->common);
  });
  // CHOLMOD answers null without calling the handler when its common
  // block already records an earlier failure.
  if (solution == nullptr) vrs::error("Unsuccessful termination of cholmod_solve()\n");
  // x may be B itself: the solution is a separate array, so copying last
  // is safe.
  std::memcpy(x, solution->x, static_cast<size_t>(s->order) * sizeof(double));
  vrs::unwind_protect([s, &solution] { M_cholmod_free_dense(&solution, &s->common); });
  return 1;
}

int vrs_built_matrix_abi() { return VRS_MATRIX_ABI; }

// A full lower triangle fills L alike in every order: such matrices (of
// small dense problems) keep the fill-reducing order, and with it the
// rounding of their fits.
bool vrs::cholmod_begin_series(const vrs_ccsm *lower, bool upper_allowed, vrs_cholmod_state **state) {
  *state = new_record(lower->nr);
  vrs_cholmod_state *s = *state;
  describe_matrix(s, lower);
  const double order = lower->nr, entries = lower->colptr[lower->nc];
  const bool full = entries >= order * (order + 1) / 2;
  bool upper = false;
  if (upper_allowed && !full)
    upper = choose_order(s, entries);
  else
    s->factor = analysis(s);
  describe_rhs(s);
  if (upper) s->matrix_header.stype = 1;
  restart_common(s);
  return upper;
}

// Solves A x = B for symmetric positive definite A (lower triangle used),
// in one of the modes of enum vrs_cholmod_mode (vorsel.h). Returns 1
// solved, 0 not factorized or not positive definite; the state is kept
// then.
// After an R error a record that was made stays at *state, for the
// caller's VRS_CHOLMOD_RELEASE: releasing it here would run CHOLMOD, and so R, while
// the error is still on its way out.
int vrs::Axb_CHOLMOD(const vrs_ccsm *A, const double *B, vrs_cholmod_state **state, int mode, double *x) {
  vrs::require(state, "vrs_Axb_CHOLMOD", "state");
  if (A != nullptr && A->nr != A->nc) vrs::error("Non-square matrix passed to vrs_Axb_CHOLMOD()!\n");
  if (mode == VRS_CHOLMOD_ONE_SHOT || mode == VRS_CHOLMOD_FIRST || mode == VRS_CHOLMOD_NEXT) {
    vrs::require(A, "vrs_Axb_CHOLMOD", "A");
    vrs::require(B, "vrs_Axb_CHOLMOD", "B");
    vrs::require(x, "vrs_Axb_CHOLMOD", "x");
  }
  switch (mode) {
    case VRS_CHOLMOD_RELEASE:
      if (*state != nullptr) release(state);
      return 1;
    case VRS_CHOLMOD_NEXT:
      if (*state == nullptr) vrs::error("vrs_Axb_CHOLMOD(): mode 2 without a series begun in mode 1\n");
      if ((*state)->order != A->nr)
        vrs::error("vrs_Axb_CHOLMOD(): a matrix of order %d in a series of order %d", A->nr, (*state)->order);
      return factorize_and_solve(*state, A, B, x);
    case VRS_CHOLMOD_ONE_SHOT:
    case VRS_CHOLMOD_FIRST:
      break;
    default:
      vrs::error("Unknown mode %d in vrs_Axb_CHOLMOD()!\n", mode);
  }
  *state = new_record(A->nr);
  analyse(*state, A);
  int solved = factorize_and_solve(*state, A, B, x);
  if (mode == VRS_CHOLMOD_ONE_SHOT) release(state);
  return solved;
}
