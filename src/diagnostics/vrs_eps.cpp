// Sparsity-pattern plots: every stored entry of a compressed matrix as a
// unit square on an A4 page in Encapsulated PostScript, optionally only
// the entries of given blocks, each block in its own colour.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "diagnostics/vrs_diagnostics.h"
#include "sparse/vrs_sparse.h"
#include "vrs_host.h"

namespace {

const char *const vrs_version = "1.3 (December 2011)";
const int page_width = 595;
const int page_height = 842;
// Points between the page's top left corner and the drawing's; the
// drawing area keeps that margin on every side.
const int margin = 5;
const double area_width = page_width - 2 * margin;
const double area_height = page_height - 2 * margin;

struct file_closer {
  void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// The plot being written. A plot that could not be written whole is an
// error, not a cut file: a failed write (a full disk, say), flush or close
// stops the call, and the part written so far is removed when the name is
// a regular file (a device or a pipe that the caller named stays).
class plot_file {
 public:
  explicit plot_file(const char *fname) : fname_(fname), f_(std::fopen(fname, "w")) {
    if (!f_) vrs::error("vrs_crcsm2eps(): failed to open file %s for writing\n", fname);
    struct stat st;
    regular_ = fstat(fileno(f_.get()), &st) == 0 && S_ISREG(st.st_mode);
    errno = 0;  // a failed write sets it; an older value would misname the failure
  }
  plot_file(const plot_file &) = delete;
  plot_file &operator=(const plot_file &) = delete;
  ~plot_file() {
    if (!f_) return;  // closed: complete
    f_.reset();
    if (regular_) std::remove(fname_);
  }
  std::FILE *get() const { return f_.get(); }
  // Stops the call once a write has failed; the stream remembers it.
  void check() {
    if (std::ferror(f_.get())) fail();
  }
  void close() {
    const bool written = std::fflush(f_.get()) == 0 && !std::ferror(f_.get());
    const int saved = errno;
    const bool closed = std::fclose(f_.release()) == 0;
    if (written && closed) return;
    if (!written) errno = saved;
    if (regular_) std::remove(fname_);
    fail_closed();
  }

 private:
  [[noreturn]] void fail() {
    const int saved = errno;
    f_.reset();
    if (regular_) std::remove(fname_);
    errno = saved;
    fail_closed();
  }
  [[noreturn]] void fail_closed() {
    vrs::error("vrs_crcsm2eps(): failed to write file %s (%s)%s", fname_,
               errno != 0 ? std::strerror(errno) : "write error", regular_ ? "; the partial file is removed" : "");
  }
  const char *fname_;
  file_handle f_;
  bool regular_ = false;
};

// The pattern seen along its compressed dimension: columns of a CCS
// record, rows of a CRS record; idx holds the indices of the other one.
struct pattern {
  int nr, nc;
  bool crs;
  const int *ptr;
  const int *idx;
  int nmajor() const { return crs ? nr : nc; }
  int nminor() const { return crs ? nc : nr; }
};

pattern pattern_of(int crs, const void *A) {
  if (crs) {
    const vrs_crsm *R = static_cast<const vrs_crsm *>(A);
    return {R->nr, R->nc, true, R->rowptr, R->colidx};
  }
  const vrs_ccsm *C = static_cast<const vrs_ccsm *>(A);
  return {C->nr, C->nc, false, C->colptr, C->rowidx};
}

// Points per matrix unit, the tighter of the two page limits. A matrix
// with neither rows nor columns has no limit at all; it gets the unit
// scale and an empty drawing.
double eps_scale(int nr, int nc) {
  if (nr == 0 && nc == 0) return 1.0;
  double by_width = area_width / nc;
  double by_height = area_height / nr;
  return by_height < by_width ? by_height : by_width;
}

// The file name as the title comment. A comment ends at the line's end, so
// a control character in the name (a newline, say) is written as '?':
// written as is it would turn the rest of the name into PostScript code
// that every viewer of the file runs.
void write_title(std::FILE *f, const char *fname) {
  std::fputs("%%Title: ", f);
  for (const char *c = fname; *c != '\0'; c++) {
    const unsigned char u = static_cast<unsigned char>(*c);
    std::fputc(u < 0x20 || u == 0x7f ? '?' : u, f);
  }
  std::fputc('\n', f);
}

void write_header(std::FILE *f, const char *fname, const pattern &A, double s) {
  int W = static_cast<int>(A.nc * s);
  int H = static_cast<int>(A.nr * s);
  std::time_t now = std::time(nullptr);
  // ctime fails only for years it cannot print; the line then stays empty.
  const char *date = std::ctime(&now);

  std::fputs("%!PS-Adobe-2.0 EPSF-2.0\n", f);
  write_title(f, fname);
  std::fprintf(f, "%%%%Creator: vrs ver. %s\n", vrs_version);
  std::fprintf(f, "%%%%Nonzero pattern for a %d x %d %s matrix\n", A.nr, A.nc, A.crs ? "CRS" : "CCS");
  std::fprintf(f, "%%%%CreationDate: %s", date != nullptr ? date : "\n");
  // The box keeps the margin around the drawing, the frame lies one point
  // outside it.
  if (W < H)
    std::fprintf(f, "%%%%BoundingBox: 0 0 %d %d\n", W + 2 * margin, page_height);
  else
    std::fprintf(f, "%%%%BoundingBox: 0 %d %d %d\n", page_height - 2 * margin - H, page_width, page_height);
  std::fprintf(f, "%%%%Magnification: 1.0\n%%%%Page: 1 1\n%%%%EndComments\n\n");
  std::fputs("/origstate save def\ngsave\n0 setgray\n", f);
  std::fprintf(f, "%d %d %d %d rectstroke\n", margin - 1, page_height - margin - 1 - H, W + 1, H + 1);
  std::fprintf(f, "%d %d translate\n-90 rotate\n", margin, page_height - margin);
  std::fprintf(f, "%.4lf %.4lf scale\n", s, s);
  std::fprintf(f, "/w %g def\n/h %g def\n", 1.0, 1.0);
  std::fputs("/R { w h rectfill } bind def\n\n", f);
}

void write_entry(std::FILE *f, const pattern &A, int major, int minor) {
  if (A.crs)
    std::fprintf(f, "%d %d R\n", major, minor);
  else
    std::fprintf(f, "%d %d R\n", minor, major);
}

// The entries of majors [first_major, end_major) whose minor index lies in
// [first_minor, end_minor), in storage order. A failed write stops the
// plot at the next major rather than at the end of a long file.
void write_entries(plot_file &f, const pattern &A, int first_major, int end_major, int first_minor,
                   int end_minor) {
  for (int major = first_major; major < end_major; ++major) {
    for (int k = A.ptr[major]; k < A.ptr[major + 1]; ++k) {
      if (A.idx[k] >= first_minor && A.idx[k] < end_minor) write_entry(f.get(), A, major, A.idx[k]);
    }
    f.check();
  }
}

void write_block(plot_file &f, const pattern &A, const int *block, const double *colour) {
  std::fprintf(f.get(), "%g %g %g setrgbcolor\n", colour[0], colour[1], colour[2]);
  const int first_row = block[VRS_EPS_FIRST_ROW], end_row = block[VRS_EPS_END_ROW];
  const int first_col = block[VRS_EPS_FIRST_COL], end_col = block[VRS_EPS_END_COL];
  if (A.crs)
    write_entries(f, A, first_row, end_row, first_col, end_col);
  else
    write_entries(f, A, first_col, end_col, first_row, end_row);
}

// Everything the plot reads, checked before the file is created: the
// record's starts and indices in use, and blocks that are ranges inside
// the matrix (the plot walks the majors a block names).
void require_plot_input(int crs, const void *A, const int *blocks, const double *colours, int nblocks,
                        const char *fname) {
  const char *function = "vrs_crcsm2eps";
  vrs::require_pointer(A, function, "A");
  vrs::require_pointer(fname, function, "fname");
  if (crs)
    vrs::require_compressed(vrs::view(*static_cast<const vrs_crsm *>(A)), static_cast<const vrs_crsm *>(A)->nnz,
                            false, function, "A");
  else
    vrs::require_compressed(vrs::view(*static_cast<const vrs_ccsm *>(A)), static_cast<const vrs_ccsm *>(A)->nnz,
                            false, function, "A");
  if (blocks == nullptr || nblocks <= 0) return;
  vrs::require_pointer(colours, function, "colours");
  const pattern pat = pattern_of(crs, A);
  for (int b = 0; b < nblocks; ++b) {
    const int *block = blocks + VRS_EPS_BLOCK_SZ * b;
    const int first_row = block[VRS_EPS_FIRST_ROW], end_row = block[VRS_EPS_END_ROW];
    const int first_col = block[VRS_EPS_FIRST_COL], end_col = block[VRS_EPS_END_COL];
    if (first_row < 0 || first_row > end_row || end_row > pat.nr || first_col < 0 || first_col > end_col ||
        end_col > pat.nc)
      vrs::error("%s(): block %d (rows %d..%d, columns %d..%d, ends exclusive) is not a range inside the %d x %d "
                 "matrix",
                 function, b, first_row, end_row, first_col, end_col, pat.nr, pat.nc);
  }
}

}  // namespace

void vrs::crcsm2eps(int crs, const void *A, const int *blocks, const double *colours, int nblocks,
                    const char *fname) {
  require_plot_input(crs, A, blocks, colours, nblocks, fname);
  plot_file f(fname);
  pattern pat = pattern_of(crs, A);
  write_header(f.get(), fname, pat, eps_scale(pat.nr, pat.nc));
  f.check();
  if (blocks == nullptr || nblocks <= 0) {
    write_entries(f, pat, 0, pat.nmajor(), 0, pat.nminor());
  } else {
    for (int b = 0; b < nblocks; ++b)
      write_block(f, pat, blocks + VRS_EPS_BLOCK_SZ * b, colours + VRS_EPS_COLOUR_SZ * b);
  }
  std::fprintf(f.get(), "grestore\norigstate restore\n\n%%%%Trailer");
  f.close();
}

void vrs::ccsm2eps(const vrs_ccsm *A, const int *blocks, const double *colours, int nblocks, const char *fname) {
  vrs::crcsm2eps(0, A, blocks, colours, nblocks, fname);
}

void vrs::crsm2eps(const vrs_crsm *A, const int *blocks, const double *colours, int nblocks, const char *fname) {
  vrs::crcsm2eps(1, A, blocks, colours, nblocks, fname);
}
