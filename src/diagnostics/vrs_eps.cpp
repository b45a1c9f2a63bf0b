// Sparsity-pattern plots: every stored entry of a compressed matrix as a
// unit square on an A4 page in Encapsulated PostScript, optionally only
// the entries of given blocks, each block in its own colour.
#include <cstdio>
#include <ctime>
#include <memory>

#include "diagnostics/vrs_diagnostics.h"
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
// [first_minor, end_minor), in storage order.
void write_entries(std::FILE *f, const pattern &A, int first_major, int end_major, int first_minor,
                   int end_minor) {
  for (int major = first_major; major < end_major; ++major) {
    for (int k = A.ptr[major]; k < A.ptr[major + 1]; ++k) {
      if (A.idx[k] >= first_minor && A.idx[k] < end_minor) write_entry(f, A, major, A.idx[k]);
    }
  }
}

void write_block(std::FILE *f, const pattern &A, const int *block, const double *colour) {
  std::fprintf(f, "%g %g %g setrgbcolor\n", colour[0], colour[1], colour[2]);
  const int first_row = block[VRS_EPS_FIRST_ROW], end_row = block[VRS_EPS_END_ROW];
  const int first_col = block[VRS_EPS_FIRST_COL], end_col = block[VRS_EPS_END_COL];
  if (A.crs)
    write_entries(f, A, first_row, end_row, first_col, end_col);
  else
    write_entries(f, A, first_col, end_col, first_row, end_row);
}

}  // namespace

void vrs::crcsm2eps(int crs, const void *A, const int *blocks, const double *colours, int nblocks,
                    const char *fname) {
  file_handle f(std::fopen(fname, "w"));
  if (!f) vrs::error("vrs_crcsm2eps(): failed to open file %s for writing\n", fname);
  pattern pat = pattern_of(crs, A);
  write_header(f.get(), fname, pat, eps_scale(pat.nr, pat.nc));
  if (blocks == nullptr || nblocks <= 0) {
    write_entries(f.get(), pat, 0, pat.nmajor(), 0, pat.nminor());
  } else {
    for (int b = 0; b < nblocks; ++b)
      write_block(f.get(), pat, blocks + VRS_EPS_BLOCK_SZ * b, colours + VRS_EPS_COLOUR_SZ * b);
  }
  std::fprintf(f.get(), "grestore\norigstate restore\n\n%%%%Trailer");
}

void vrs::ccsm2eps(const vrs_ccsm *A, const int *blocks, const double *colours, int nblocks, const char *fname) {
  vrs::crcsm2eps(0, A, blocks, colours, nblocks, fname);
}

void vrs::crsm2eps(const vrs_crsm *A, const int *blocks, const double *colours, int nblocks, const char *fname) {
  vrs::crcsm2eps(1, A, blocks, colours, nblocks, fname);
}
