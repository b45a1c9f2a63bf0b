# The lines of a written plot without the creation date, after checking that
# the date line has the ctime form and that the file ends without a newline.
read_eps <- function(path) {
  text <- readChar(path, file.size(path), useBytes = TRUE)
  expect_true(endsWith(text, "\n%%Trailer"), label = "file ends with %%Trailer, no newline")
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  expect_match(lines[5], "^%%CreationDate: \\w{3} \\w{3} [ 0-9]\\d \\d{2}:\\d{2}:\\d{2} \\d{4}$")
  lines[-5]
}

# The entry and colour lines between the prologue and the trailer.
eps_body <- function(lines) lines[21:(length(lines) - 4)]

# The whole file as it should read, the date line left out.
expected_eps <- function(file, size, kind, box, frame, scale, body = character()) {
  c("%!PS-Adobe-2.0 EPSF-2.0",
    paste0("%%Title: ", file),
    "%%Creator: vrs ver. 1.3 (December 2011)",
    sprintf("%%%%Nonzero pattern for a %s %s matrix", size, kind),
    paste0("%%BoundingBox: ", box),
    "%%Magnification: 1.0", "%%Page: 1 1", "%%EndComments", "",
    "/origstate save def", "gsave", "0 setgray",
    paste(frame, "rectstroke"),
    "5 837 translate", "-90 rotate",
    paste(scale, scale, "scale"),
    "/w 1 def", "/h 1 def", "/R { w h rectfill } bind def", "",
    body,
    "grestore", "origstate restore", "", "%%Trailer")
}

# 3 x 4 with entries (1,1), (3,1), (2,2), (1,4), (3,4), 1-based.
example_matrix <- function() Matrix::sparseMatrix(i = c(1, 3, 2, 1, 3), j = c(1, 1, 2, 4, 4), x = 1)

test_that("the page layout follows the matrix shape; a matrix without entries draws nothing", {
  cases <- list(
    list(3, 4, "0 394 595 842", "4 398 586 439", "146.2500"),
    list(10, 2, "0 0 176 842", "4 4 167 833", "83.2000"),
    list(5, 5, "0 247 595 842", "4 251 586 586", "117.0000"),
    list(0, 4, "0 832 595 842", "4 836 586 1", "146.2500"),
    list(3, 0, "0 0 10 842", "4 4 1 833", "277.3333"),
    list(0, 0, "0 832 595 842", "4 836 1 1", "1.0000")
  )
  for (case in cases) {
    file <- withr::local_tempfile(fileext = ".eps")
    x <- Matrix::sparseMatrix(i = integer(), j = integer(), dims = c(case[[1]], case[[2]]))
    write_pattern_eps(x, file)
    expect_identical(read_eps(file),
                     expected_eps(file, paste(case[[1]], "x", case[[2]]), "CCS", case[[3]], case[[4]], case[[5]]))
  }
})

test_that("entries are drawn in storage order: by columns for CCS, by rows for CRS", {
  file <- withr::local_tempfile(fileext = ".eps")
  x <- example_matrix()
  layout <- list("3 x 4", "0 394 595 842", "4 398 586 439", "146.2500")
  expect_identical(write_pattern_eps(x, file), file)
  expect_identical(read_eps(file), do.call(expected_eps, c(file, layout[1], "CCS", layout[-1],
                                                            list(c("0 0 R", "2 0 R", "1 1 R", "0 3 R", "2 3 R")))))
  write_pattern_eps(as(x, "RsparseMatrix"), file)
  expect_identical(read_eps(file), do.call(expected_eps, c(file, layout[1], "CRS", layout[-1],
                                                            list(c("0 0 R", "0 3 R", "1 1 R", "2 0 R", "2 3 R")))))
})

test_that("blocks draw only their own entries, each in its colour, once per block", {
  # Block 1 holds (1,1) and (2,2); block 2 holds (2,2), (1,4) and (3,4);
  # (3,1) lies in none.
  blocks <- rbind(c(1, 1, 2, 2), c(1, 2, 3, 4))
  file <- withr::local_tempfile(fileext = ".eps")
  cases <- list(
    list(example_matrix(), rbind(c(1, 0, 0), c(0, 0.5, 1)),
         c("1 0 0 setrgbcolor", "0 0 R", "1 1 R", "0 0.5 1 setrgbcolor", "1 1 R", "0 3 R", "2 3 R")),
    list(as(example_matrix(), "RsparseMatrix"), c("red", "#0080FF"),
         c("1 0 0 setrgbcolor", "0 0 R", "1 1 R", "0 0.501961 1 setrgbcolor", "0 3 R", "1 1 R", "2 3 R"))
  )
  for (case in cases) {
    write_pattern_eps(case[[1]], file, blocks, case[[2]])
    expect_identical(eps_body(read_eps(file)), case[[3]])
  }
  write_pattern_eps(example_matrix(), file, c(3, 1, 3, 1), "black")
  expect_identical(eps_body(read_eps(file)), c("0 0 0 setrgbcolor", "2 0 R"))
})

test_that("the library entry with the storage flag treats any nonzero flag as CRS and no blocks as all", {
  shim <- load_shim("diagnostics.c")
  x <- example_matrix()
  r <- as(x, "RsparseMatrix")
  reference <- withr::local_tempfile(fileext = ".eps")
  file <- withr::local_tempfile(fileext = ".eps")
  blocks <- c(0L, 0L, 2L, 2L)
  cases <- list(
    list(0L, x@i, x@p, NULL, 1, x),
    list(2L, r@j, r@p, NULL, 1, r),
    list(0L, x@i, x@p, blocks, 0, x),
    list(1L, r@j, r@p, blocks, -1, r)
  )
  for (case in cases) {
    .Call("dg_crcsm2eps", case[[1]], x@Dim, case[[2]], case[[3]], case[[4]], c(1, 0, 0), case[[5]], file,
          PACKAGE = shim)
    write_pattern_eps(case[[6]], reference)
    expect_identical(read_eps(file)[-2], read_eps(reference)[-2])
  }
})

test_that("control characters of the file name become '?' in the title, so no name adds PostScript code", {
  dir <- withr::local_tempdir()
  file <- file.path(dir, "a\nshowpage\r\tb\u007f.eps")
  write_pattern_eps(example_matrix(), file)
  lines <- read_eps(file)
  expect_identical(lines[2], paste0("%%Title: ", gsub("[\001-\037\177]", "?", file)))
  expect_identical(lines[-2], expected_eps(file, "3 x 4", "CCS", "0 394 595 842", "4 398 586 439", "146.2500",
                                           c("0 0 R", "2 0 R", "1 1 R", "0 3 R", "2 3 R"))[-2])
})

test_that("a file that cannot be opened stops with the library's error", {
  file <- file.path(withr::local_tempdir(), "missing", "x.eps")
  expect_error(write_pattern_eps(example_matrix(), file),
               sprintf("vrs_crcsm2eps(): failed to open file %s for writing\n", file), fixed = TRUE)
})

test_that("other matrix forms are drawn as compressed columns with both triangles", {
  file <- withr::local_tempfile(fileext = ".eps")
  symmetric <- Matrix::forceSymmetric(Matrix::sparseMatrix(i = c(1, 1, 2), j = c(1, 2, 2), x = 1, dims = c(2, 2)))
  for (x in list(symmetric, as(symmetric, "TsparseMatrix"), as.matrix(symmetric))) {
    write_pattern_eps(x, file)
    lines <- read_eps(file)
    expect_identical(lines[4], "%%Nonzero pattern for a 2 x 2 CCS matrix")
    expect_identical(eps_body(lines), c("0 0 R", "1 0 R", "0 1 R", "1 1 R"))
  }
})

test_that("write_pattern_eps refuses bad arguments with messages that name them", {
  x <- example_matrix()
  file <- withr::local_tempfile(fileext = ".eps")
  cases <- list(
    list(list(1:3, file), "`x` must be a sparse Matrix or a matrix, not an object of class integer"),
    list(list(x, c(file, file)), "`file` must be a single file name"),
    list(list(x, NA_character_), "`file` must be a single file name"),
    list(list(x, file, colours = "red"), "`colours` needs `blocks`"),
    list(list(x, file, blocks = matrix(1, 2, 3)), "`blocks` must be a matrix with 4 columns"),
    list(list(x, file, blocks = c(1, 1, 1.5, 2)), "`blocks` must hold whole numbers"),
    list(list(x, file, blocks = c(1, 1, 4, 4)),
         "`blocks` row 1 is not a non-empty range of rows and columns within the 3 x 4 matrix"),
    list(list(x, file, blocks = rbind(c(1, 1, 3, 4), c(2, 3, 2, 2))), "`blocks` row 2 is not"),
    list(list(x, file, blocks = c(0, 1, 1, 1)), "`blocks` row 1 is not"),
    list(list(x, file, blocks = rbind(1:4, 1:4), colours = c("red", "green", "blue")),
         "`colours` must name 1 or 2 colours, not 3"),
    list(list(x, file, blocks = c(1, 1, 1, 1), colours = "nocolour"), "`colours`: invalid color name 'nocolour'"),
    list(list(x, file, blocks = c(1, 1, 1, 1), colours = c(1, 0, 0)), "`colours` must be a 1 x 3 matrix"),
    list(list(x, file, blocks = c(1, 1, 1, 1), colours = rbind(c(1, 0, 2))), "`colours` must lie in [0, 1]")
  )
  for (case in cases) {
    expect_error(do.call(write_pattern_eps, case[[1]]), case[[2]], fixed = TRUE)
  }
})

# Ghostscript as an independent reader: the plots must render without a
# complaint, the drawing must lie inside the declared bounding box, and the
# pixels must show each entry in the colour of the last block that holds it.
test_that("Ghostscript renders plain and blocked plots as declared", {
  gs <- Sys.which("gs")
  skip_if(!nzchar(gs), "Ghostscript (gs) is not installed")
  dir <- withr::local_tempdir()
  run_gs <- function(...) {
    out <- suppressWarnings(system2(gs, c("-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", ...), stdout = TRUE,
                                    stderr = TRUE))
    expect_null(attr(out, "status"))
    out
  }
  plots <- list(plain = list(), blocked = list(blocks = rbind(c(1, 1, 2, 2), c(1, 2, 3, 4)),
                                               colours = c("red", "blue")))
  for (name in names(plots)) {
    eps <- file.path(dir, paste0(name, ".eps"))
    png <- file.path(dir, paste0(name, ".png"))
    do.call(write_pattern_eps, c(list(example_matrix(), eps), plots[[name]]))
    expect_identical(run_gs("-dEPSCrop", "-sDEVICE=png16m", "-r36", paste0("-sOutputFile=", png), eps),
                     character(), label = paste(name, "gs messages"))
    expect_identical(readBin(png, "raw", 8), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))

    drawn <- as.numeric(strsplit(sub("%%BoundingBox: ", "", grep("^%%BoundingBox", run_gs("-sDEVICE=bbox", eps),
                                                                value = TRUE)), " ")[[1]])
    declared <- c(0, 394, 595, 842)
    expect_true(all(drawn[1:2] >= declared[1:2] & drawn[3:4] <= declared[3:4]), label = paste(name, "bbox"))
  }

  # At 72 dpi one pixel is one point; the cropped page starts at y = 842.
  ppm <- file.path(dir, "blocked.ppm")
  run_gs("-dEPSCrop", "-sDEVICE=ppmraw", "-r72", paste0("-sOutputFile=", ppm), file.path(dir, "blocked.eps"))
  bytes <- readBin(ppm, "raw", file.size(ppm))
  header <- character()
  while (length(header) < 4) {  # "P6", width, height, 255; comment lines skipped
    end <- match(as.raw(10), bytes)
    line <- rawToChar(bytes[seq_len(end - 1)])
    bytes <- bytes[-seq_len(end)]
    if (!startsWith(line, "#")) header <- c(header, strsplit(line, " ")[[1]])
  }
  width <- as.integer(header[2])
  expect_length(bytes, 3 * width * as.integer(header[3]))
  colour_at <- function(i, j) {
    x <- floor(5 + (j + 0.5) * 146.25)
    y <- floor(842 - 837 + (i + 0.5) * 146.25)
    as.integer(bytes[3 * (y * width + x) + 1:3])
  }
  expect_identical(colour_at(0, 0), c(255L, 0L, 0L))
  expect_identical(colour_at(1, 1), c(0L, 0L, 255L))
  expect_identical(colour_at(2, 3), c(0L, 0L, 255L))
  expect_identical(colour_at(2, 0), c(255L, 255L, 255L))
  expect_identical(colour_at(1, 0), c(255L, 255L, 255L))
})
