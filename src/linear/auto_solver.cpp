// The automatic choice of a fit's linear solver, made once from the
// pattern of J^T J before any factorization, then kept for the fit: every
// call goes to the solver chosen. A fit without bounds asks first whether
// its steps are to come from J itself: block elimination formed from J's
// blocks where they qualify as below (and the reduced system is small
// enough to be dense, else conjugate gradients on that reduced system,
// never formed), or conjugate gradients through J for a few dense rows;
// J^T J is then never formed.
//
// Block elimination first, because finding an elimination set costs one
// pass over the pattern; then CHOLMOD's symbolic analysis, which the
// Cholesky solver keeps when it is chosen (so a fit that ends up with
// Cholesky is the fit of solver = VRS_SOLVER_CHOLMOD, to the bit), and
// whose planned factor tells whether a factorization is affordable.
#include <cstdio>

#include "linear/vrs_linear.h"
#include "vrs_host.h"

namespace {

// Block elimination pays when most unknowns go in small exact inverses and
// the system left is small. Below this many eliminated unknowns a sparse
// Cholesky factorization takes microseconds and the elimination's own
// bookkeeping is not recouped; small fits (nls's kind) stay with Cholesky.
const int schur_least_eliminated = 1000;
// The kept unknowns may be at most this share of all: in bundle adjustment
// the cameras are a few percent of the unknowns, in grouped models the
// shared parameters fewer still, while an independent set of single
// unknowns on a chain or a grid keeps half or more, and the reduced system
// then is no smaller than the factor it replaces.
const double schur_largest_kept_share = 0.2;

// ... and each eliminated unknown must share entries of J^T J with at least
// this many kept ones on average. A block coupled to few kept unknowns (a
// grouped model's few shared parameters) adds few entries to the reduced
// system, and Cholesky eliminates such an arrowhead about as cheaply:
// measured on 20,000 groups with 4 shared parameters the fits took as
// long either way (bench/results/schur.txt), on bundle adjustments with
// 42 camera unknowns a point the elimination's tries took two thirds of
// Cholesky's.
const double schur_least_mean_coupling = 8.0;

// A Cholesky factorization is given up for conjugate gradients when it
// costs more than this many floating-point operations per stored entry of
// the triangle. A conjugate-gradient step costs a few operations per
// entry, and the damping keeps the steps of a solve to hundreds or
// thousands; measured on the damped J^T J of grids: a 2-D grid of 320^2
// plans 4.9e3 per entry and its factorization was 3.4 times quicker than
// the iterations, a 3-D grid of 30^3 plans 1.8e5 and the iterations were
// 20 times quicker; a 2-D grid of 1000^2 plans about 1.6e4.
const double pcg_least_flops_per_entry = 5e4;
// ... and more than this many in all: a factorization below takes well
// under a second, whatever its ratio.
const double pcg_least_flops = 1e9;
// ... or when the factor would hold more than this many entries: 12 bytes
// each (value and row index) make 6 GB, a quarter of the machine's memory.
const double pcg_least_entries = 5e8;
// ... or when the factor is all but dense beyond this order: J^T J is
// dense (a dense row of J) and each factorization costs order^3 / 3 where
// each conjugate-gradient step costs a product with the sparse J.
const int pcg_least_dense_order = 1000;
const double pcg_dense_share = 0.5;

// The mean number of kept unknowns that an eliminated one shares an entry
// of the triangle lower with.
double mean_coupling(const vrs_ccsm *lower, const vrs::elimination_set &set) {
  if (set.eliminated == 0) return 0.0;
  double couplings = 0.0;
  for (int c = 0; c < lower->nc; ++c)
    for (int q = lower->colptr[c]; q < lower->colptr[c + 1]; ++q) {
      const int r = lower->rowidx[q];
      if ((set.group[r] > 0) != (set.group[c] > 0)) couplings += 1.0;
    }
  return couplings / set.eliminated;
}

// Below this order nothing is weighed: no elimination set is large enough
// (see above), and no factor is costly enough (order^3 / 3 < 1e9
// operations, order^2 / 2 < 5e8 entries), so the choice is Cholesky and a
// trace of a small fit stays as it was.
const int least_weighed_order = schur_least_eliminated;

// Steps through products with J and J^T, without J^T J, are taken only
// where assembling J^T J would cost far more than J has entries while J
// itself stays sparse: a few dense rows over many unknowns, whose J^T J is
// all but dense. A Jacobian dense throughout (many entries per unknown)
// has a J^T J worth assembling once per step, and it is weighed below.
const double jacobian_steps_least_products_ratio = 50.0;
const double jacobian_steps_most_entries_per_unknown = 50.0;

class auto_solver final : public vrs::linear_solver {
 public:
  explicit auto_solver(const int *blocks) : blocks_(blocks) {}

  void configure(const vrs::iteration_settings &settings) override { settings_ = settings; }

  void use_threads(int threads) override { threads_ = threads; }

  bool approximate_steps() const override { return chosen_ && chosen_->approximate_steps(); }

  bool iterates() const override { return chosen_ && chosen_->iterates(); }

  bool takes_jacobian(const vrs::jacobian_view &J, int order, double jacobian_entries,
                      double normal_products) override {
    if (blocks_ != nullptr || order >= least_weighed_order) {
      vrs::jacobian_elimination found;
      bool iterative = false;
      std::unique_ptr<vrs::linear_solver> schur =
          vrs::make_jacobian_schur_solver(J, order, blocks_, schur_largest_kept_share, threads_, &found);
      // a reduced system too large to be dense is solved by iterations that never form it
      if (!schur && found.eliminated > 0 && found.kept > vrs::largest_dense_reduced_order &&
          (blocks_ != nullptr || found.kept <= schur_largest_kept_share * order)) {
        schur = vrs::make_schur_pcg_solver(J, order, vrs::jacobian_elimination_set(J, order, blocks_),
                                           settings_.forcing, threads_, &found);
        iterative = schur != nullptr;
      }
      if (schur && (blocks_ != nullptr || (found.eliminated >= schur_least_eliminated &&
                                           found.couplings >= schur_least_mean_coupling * found.eliminated))) {
        chosen_ = std::move(schur);
        description_ = "solver \"auto\" picked " + chosen_->description();
        if (iterative) {
          char why[120];
          std::snprintf(why, sizeof why, ": the reduced system of order %d is too large to be factored densely",
                        found.kept);
          description_ += why;
        }
        return true;
      }
    }
    if (blocks_ != nullptr || order < least_weighed_order ||
        jacobian_entries > jacobian_steps_most_entries_per_unknown * order ||
        normal_products <= jacobian_steps_least_products_ratio * jacobian_entries)
      return false;
    chosen_ = vrs::make_pcg_solver();
    chosen_->configure({VRS_PCG_JACOBIAN, settings_.forcing});
    char why[160];
    std::snprintf(why, sizeof why, "J^T J would take %.3g products against %.3g entries of J", normal_products,
                  jacobian_entries);
    describe("conjugate gradients through J", why);
    return chosen_->takes_jacobian(J, order, jacobian_entries, normal_products);
  }

  bool solve_with_jacobian(const vrs::jacobian_view &J, const double *damped, const double *undamped,
                           const double *b, double *x) override {
    return chosen_->solve_with_jacobian(J, damped, undamped, b, x);
  }

  void keep_borrowed() override {
    if (chosen_) chosen_->keep_borrowed();
  }

  vrs::stored_triangle analyse(const vrs_ccsm *lower, bool upper_allowed) override {
    const int n = lower->nc;
    char why[240];
    if (n < least_weighed_order && blocks_ == nullptr) {
      chosen_ = vrs::make_cholmod_solver();
      return chosen_->analyse(lower, upper_allowed);
    }
    vrs::elimination_set set = vrs::find_elimination_set(lower, blocks_);
    const int kept = n - set.eliminated;
    const bool large = set.eliminated >= schur_least_eliminated && kept <= schur_largest_kept_share * n &&
                       mean_coupling(lower, set) >= schur_least_mean_coupling;
    if ((set.given && set.eliminated > 0) || large) {
      chosen_ = vrs::make_schur_solver(std::move(set));
      const vrs::stored_triangle triangle = chosen_->analyse(lower, upper_allowed);
      description_ = "solver \"auto\" picked " + chosen_->description();
      return triangle;
    }
    set = vrs::elimination_set();  // its memory is not needed during the analysis
    chosen_ = vrs::make_cholmod_solver();
    const vrs::stored_triangle triangle = chosen_->analyse(lower, upper_allowed);
    double entries = 0.0, flops = 0.0;
    if (!chosen_->factor_cost(&entries, &flops)) {
      describe("Cholesky", "no analysis to judge by");
      return triangle;
    }
    const double dense_entries = 0.5 * static_cast<double>(n) * (n + 1.0);
    const double stored = lower->colptr[n];
    const bool dense = n >= pcg_least_dense_order && entries >= pcg_dense_share * dense_entries;
    const bool costly = flops > pcg_least_flops && flops > pcg_least_flops_per_entry * stored;
    const bool iterate = costly || entries > pcg_least_entries || dense;
    std::snprintf(why, sizeof why, "the Cholesky factor %s %.3g entries and %.3g flops (%.3g per entry of J^T J)%s",
                  iterate ? "would take" : "takes", entries, flops, flops / stored, dense ? ", all but dense" : "");
    if (iterate) {
      chosen_.reset();
      chosen_ = vrs::make_pcg_solver();
      chosen_->configure({VRS_PCG_NORMAL, settings_.forcing});
      describe("conjugate gradients", why);
      return chosen_->analyse(lower, upper_allowed);
    }
    describe("Cholesky", why);
    return triangle;
  }

  bool factor_and_solve(const vrs_ccsm *A, const double *b, double *x) override {
    return chosen_->factor_and_solve(A, b, x);
  }
  bool has_factor() const override { return chosen_ && chosen_->has_factor(); }
  void solve_factored(const double *B, int ncol, double *X) override { chosen_->solve_factored(B, ncol, X); }
  int order() const override { return chosen_ ? chosen_->order() : 0; }
  std::string description() const override { return description_; }
  bool factor_cost(double *entries, double *flops) const override {
    return chosen_ && chosen_->factor_cost(entries, flops);
  }

 private:
  void describe(const char *solver, const char *why) {
    description_ = std::string("solver \"auto\" picked ") + solver + ": " + why;
  }

  const int *blocks_;
  vrs::iteration_settings settings_ = {VRS_PCG_AUTO, 0.0};
  int threads_ = 1;
  std::unique_ptr<vrs::linear_solver> chosen_;
  std::string description_;
};

}  // namespace

std::unique_ptr<vrs::linear_solver> vrs::make_auto_solver(const int *blocks) {
  return std::unique_ptr<vrs::linear_solver>(new auto_solver(blocks));
}
