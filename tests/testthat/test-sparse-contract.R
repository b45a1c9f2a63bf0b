# The C API's contract with broken inputs (shim/contract.c): every case is
# refused with an R error, or answered by the return value its header entry
# documents, and never crashes. The cases run in a child R process under
# tryCatch, each leaving a line in a results file; a case that ends the
# child leaves none, counts as failed, and the child starts again after it,
# so one crash fails one case rather than the suite. Under the sanitizer
# pass the child inherits the sanitizer, and a finding ends it the same way.

# One row per broken input: the case of the shim (or, for the R front end,
# a call below), the exported function, what is broken, and the outcome:
# "error: <regular expression of the message>" or "returns: <value>".
contract_cases <- utils::read.table(sep = "|", strip.white = TRUE, header = TRUE, quote = "",
                                    comment.char = "", stringsAsFactors = FALSE, text = "
case                         | fn                      | broken                                        | outcome
tri2ccsm_row_beyond          | vrs_tri2ccsm            | a row index beyond nr                         | error: vrs_stm2ccsm\\(\\): triplet 1, \\(5, 0\\), lies outside the 3 x 3 matrix
tri2ccsm_col_negative        | vrs_tri2ccsm            | a negative column index                       | error: vrs_stm2ccsm\\(\\): triplet 2, \\(1, -1\\), lies outside
tri2crsm_col_beyond          | vrs_tri2crsm            | a column index beyond nc, pattern only        | error: vrs_stm2crsm\\(\\): triplet 3, \\(0, 3\\), lies outside
tri2ccsm_duplicate           | vrs_tri2ccsm            | the pair (1, 2) twice                         | error: vrs_stm2ccsm\\(\\): triplets 0 and 2 both hold entry \\(1, 2\\)
tri2ccsm_duplicate_pattern   | vrs_tri2ccsm            | the pair (1, 2) twice, no values              | error: vrs_stm2ccsm\\(\\): triplets 0 and 2 both hold entry \\(1, 2\\)
tri2crsm_duplicate           | vrs_tri2crsm            | the pair (1, 2) twice                         | error: vrs_stm2crsm\\(\\): triplets 0 and 2 both hold entry \\(1, 2\\)
tri2ccsm_null_rows           | vrs_tri2ccsm            | NULL row indices, nnz 4                       | error: vrs_stm2ccsm\\(\\): the row indices is NULL
tri2ccsm_negative_nnz        | vrs_tri2ccsm            | nnz -2                                        | error: vrs_stm2ccsm\\(\\): broken triplet counts .*nnz=-2
tri2ccsm_null_target         | vrs_tri2ccsm            | NULL target                                   | error: vrs_stm2ccsm\\(\\): A is NULL
tri2ccsm_small_target        | vrs_tri2ccsm            | a target with values and room for 2 of 4      | error: vrs_stm2ccsm\\(\\): A \\(3 x 3, room for 2 entries\\) cannot take
stm2ccsm_duplicate           | vrs_stm2ccsm            | the pair (1, 2) added twice                   | error: vrs_stm2ccsm\\(\\): triplets 0 and 2 both hold entry \\(1, 2\\)
stm2crsm_broken_counts       | vrs_stm2crsm            | nnz 5 in a record of capacity 2               | error: vrs_stm2crsm\\(\\): broken triplet counts
stm_alloc_null               | vrs_stm_alloc           | NULL record                                   | error: vrs_stm_alloc\\(\\): sm is NULL
stm_nonzeroval_no_values     | vrs_stm_nonzeroval      | a record without values                       | error: vrs_stm_nonzeroval\\(\\): sm has no values
stm_nonzero_outside          | vrs_stm_nonzero         | row nr                                        | returns: 0L
ccsm_alloc_null              | vrs_ccsm_alloc          | NULL record                                   | error: vrs_ccsm_alloc\\(\\): A is NULL
ccsm_alloc_negative          | vrs_ccsm_alloc          | nnz -1                                        | error: memory allocation request failed in vrs_ccsm_alloc\\(\\) \\[nr=3, nc=3, nnz=-1\\]
crsm_alloc_novalues_negative | vrs_crsm_alloc_novalues | nr -3                                         | error: memory allocation request failed in vrs_crsm_alloc_novalues\\(\\) \\[nr=-3, nc=3, nnz=4\\]
ccsm_free_null               | vrs_ccsm_free           | NULL record                                   | returns: TRUE
ccsm_elmidx_col_beyond       | vrs_ccsm_elmidx         | column nc                                     | error: vrs_ccsm_elmidx\\(\\): j = 3 is outside 0..2
crsm_elmidx_row_negative     | vrs_crsm_elmidx         | row -1                                        | error: vrs_crsm_elmidx\\(\\): i = -1 is outside 0..2
ccsm_elmidx_released         | vrs_ccsm_elmidx         | a released record                             | error: vrs_ccsm_elmidx\\(\\): A has negative counts
ccsm_col_elmidxs_col_beyond  | vrs_ccsm_col_elmidxs    | column nc                                     | error: vrs_ccsm_col_elmidxs\\(\\): j = 3 is outside 0..2
ccsm_row_elmidxs_null_arrays | vrs_ccsm_row_elmidxs    | NULL output arrays                            | error: vrs_ccsm_row_elmidxs\\(\\): vidxs is NULL
ccsm_col_maxnelms_released   | vrs_ccsm_col_maxnelms   | a released record                             | returns: -1L
ccsm_col_sort_no_values      | vrs_ccsm_col_sort       | a pattern-only record                         | error: vrs_ccsm_col_sort\\(\\): A->val is NULL
ccsm_col_sort_row_beyond     | vrs_ccsm_col_sort       | a row index beyond nr                         | error: vrs_ccsm_col_sort\\(\\): A has index 30 at position 1, outside 0..2
crsm_row_sort_duplicate      | vrs_crsm_row_sort       | column 0 twice in row 0                       | error: vrs_crsm_row_sort\\(\\): index 0 appears twice in row 0
ccsm_drop_cols_beyond        | vrs_ccsm_drop_cols      | ncols nc + 1                                  | error: vrs_ccsm_drop_cols\\(\\): ncols = 4 is outside 0..3
ccsm_drop_cols_negative      | vrs_ccsm_drop_cols      | ncols -1                                      | error: vrs_ccsm_drop_cols\\(\\): ncols = -1 is outside 0..3
ccsm_restore_cols_negative   | vrs_ccsm_restore_cols   | ncols -2                                      | error: vrs_ccsm_restore_cols\\(\\): ncols = -2 is negative
ccsm2crsm_row_beyond         | vrs_ccsm2crsm           | a row index beyond nr                         | error: vrs_ccsm2crsm\\(\\): A has index 3 at position 2, outside 0..2
ccsm2crsm_start_past_nnz     | vrs_ccsm2crsm           | colptr[nc] past nnz                           | error: vrs_ccsm2crsm\\(\\): A holds 9 entries by its starts but nnz = 4
ccsm2crsm_starts_fall        | vrs_ccsm2crsm           | falling column starts                         | error: vrs_ccsm2crsm\\(\\): the starts of A fall at 2
crsm2ccsm_null_target        | vrs_crsm2ccsm           | NULL target                                   | error: vrs_crsm2ccsm\\(\\): B is NULL
crsm2ccsm_small_target       | vrs_crsm2ccsm           | a target with values and room for 1 of 4      | error: vrs_crsm2ccsm\\(\\): B \\(3 x 3, room for 1 entries\\) cannot take
chkjacccs_null_func          | vorsel_chkjacccs        | NULL func                                     | error: vorsel_chkjacccs\\(\\): func is NULL
chkjacccs_null_fjac          | vorsel_chkjacccs        | NULL fjac                                     | error: vorsel_chkjacccs\\(\\): fjac is NULL
chkjacccs_null_err           | vorsel_chkjacccs        | NULL err                                      | error: vorsel_chkjacccs\\(\\): err is NULL
chkjaccrs_null_p             | vorsel_chkjaccrs        | NULL p                                        | error: vorsel_chkjaccrs\\(\\): p is NULL
chkjacccs_negative_nnz       | vorsel_chkjacccs        | nnz -3                                        | error: vorsel_chkjacccs\\(\\): nnz = -3 is negative
chkjacccs_row_beyond         | vorsel_chkjacccs        | fjac fills row 5 of 2                         | error: vorsel_chkjac_core\\(\\): jac has index 5 at position 1, outside 0..1
chkjacccs_start_past_nnz     | vorsel_chkjacccs        | fjac's colptr[m] past nnz                     | error: vorsel_chkjac_core\\(\\): jac holds 7 entries by its starts but nnz = 3
chkjaccrs_col_beyond         | vorsel_chkjaccrs        | fjac fills column 9 of 2                      | error: vrs_crsm2ccsm\\(\\): A has index 9 at position 2, outside 0..1
chkjac_core_null_jac         | vorsel_chkjac_core      | NULL jac                                      | error: vorsel_chkjac_core\\(\\): jac is NULL
chkjac_core_wrong_shape      | vorsel_chkjac_core      | a 3 x 3 jac for n = m = 2                     | error: vorsel_chkjac_core\\(\\): jac is 3 x 3, not n x m = 2 x 2
chkjac_core_no_values        | vorsel_chkjac_core      | jac without values                            | error: vorsel_chkjac_core\\(\\): jac->val is NULL
chkjacccs_sound              | vorsel_chkjacccs        | nothing (the control: the exact Jacobian)     | returns: c(1, 1)
ccsm2eps_null_record         | vrs_ccsm2eps            | NULL record                                   | error: vrs_crcsm2eps\\(\\): A is NULL
ccsm2eps_null_fname          | vrs_ccsm2eps            | NULL file name                                | error: vrs_crcsm2eps\\(\\): fname is NULL
ccsm2eps_start_past_nnz      | vrs_ccsm2eps            | colptr past nnz                               | error: vrs_crcsm2eps\\(\\): A holds 40 entries by its starts but nnz = 4
crsm2eps_block_outside       | vrs_crsm2eps            | a block ending at column 7 of 3               | error: vrs_crcsm2eps\\(\\): block 1 \\(rows 1..3, columns 1..7, ends exclusive\\) is not a range inside the 3 x 3 matrix
ccsm2eps_null_colours        | vrs_ccsm2eps            | a block and NULL colours                      | error: vrs_crcsm2eps\\(\\): colours is NULL
ccsm2eps_full_disk           | vrs_ccsm2eps            | a full disk (/dev/full)                       | error: vrs_crcsm2eps\\(\\): failed to write file /dev/full \\(No space left on device\\)$
crcsm2eps_full_disk          | vrs_crcsm2eps           | a full disk (/dev/full), rows                 | error: vrs_crcsm2eps\\(\\): failed to write file /dev/full
ccsm2eps_missing_folder      | vrs_ccsm2eps            | a file in a folder that does not exist        | error: vrs_crcsm2eps\\(\\): failed to open file .* for writing
write_pattern_eps_full_disk  | write_pattern_eps()     | a full disk (/dev/full)                       | error: vrs_crcsm2eps\\(\\): failed to write file /dev/full
emalloc_null_file            | vrs_emalloc             | NULL file name                                | error: vrs_emalloc\\(\\): file is NULL
dgCMatrix_null_record        | vorsel_dgCMatrix_to_vrs_ccsm | NULL record                              | error: vorsel_dgCMatrix_to_vrs_ccsm\\(\\): rec is NULL
")

# Runs the cases from `first` on in one child R; the lines of the results
# file, one per finished case, and the child's exit status.
run_contract_child <- function(calls, first, job_dir) {
  results <- file.path(job_dir, sprintf("results-%d.txt", first))
  job <- file.path(job_dir, sprintf("job-%d.rds", first))
  script <- file.path(job_dir, sprintf("child-%d.R", first))
  saveRDS(list(shim = getLoadedDLLs()[[contract_shim()]][["path"]], calls = calls, first = first,
               results = results), job)
  writeLines(c(
    sprintf("job <- readRDS('%s')", job),
    "invisible(loadNamespace('vorsel'))",
    "dyn.load(job$shim)",
    "for (k in seq(job$first, length(job$calls))) {",
    "  outcome <- tryCatch(paste('returns:', paste(deparse(eval(job$calls[[k]])), collapse = ' ')),",
    "                      error = function(e) paste('error:', conditionMessage(e)))",
    "  cat(k, '\\t', gsub('\\n', ' ', outcome), '\\n', sep = '', file = job$results, append = TRUE)",
    "}"), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                    stdout = FALSE, stderr = FALSE)
  list(lines = if (file.exists(results)) readLines(results) else character(), status = status)
}

contract_shim <- function() load_shim("contract.c")

test_that("every broken input to the C API is refused, or answered as its header says", {
  shim <- contract_shim()
  job_dir <- withr::local_tempdir()
  eps_file <- file.path(job_dir, "plot.eps")
  missing_folder <- file.path(job_dir, "no such folder", "plot.eps")
  pattern <- Matrix::sparseMatrix(i = c(1, 3, 2), j = c(1, 1, 2), x = 1, dims = c(3, 3))
  # /dev/full answers every write with "no space left"; where it is
  # missing, so are its rows.
  if (!file.exists("/dev/full")) contract_cases <- contract_cases[!grepl("/dev/full", contract_cases$broken), ]
  calls <- lapply(contract_cases$case, function(case) {
    if (case == "write_pattern_eps_full_disk") {
      return(as.call(list(quote(vorsel::write_pattern_eps), pattern, "/dev/full")))
    }
    file <- if (case == "ccsm2eps_missing_folder") missing_folder else eps_file
    call(".Call", "ct_case", case, file, PACKAGE = shim)
  })

  outcomes <- rep(NA_character_, nrow(contract_cases))
  first <- 1L
  while (first <= length(calls)) {
    child <- run_contract_child(calls, first, job_dir)
    done <- strsplit(child$lines, "\t", fixed = TRUE)
    for (line in done) outcomes[as.integer(line[[1]])] <- trimws(line[[2]])
    crashed <- which(is.na(outcomes))
    crashed <- crashed[crashed >= first]
    if (length(crashed) == 0L) {
      expect_identical(child$status, 0L)
      break
    }
    outcomes[crashed[[1]]] <- sprintf("crashed: the child R ended with status %d", child$status)
    first <- crashed[[1]] + 1L
  }

  for (k in seq_len(nrow(contract_cases))) {
    case <- contract_cases[k, ]
    label <- sprintf("%s with %s", case$fn, case$broken)
    want <- case$outcome
    if (startsWith(want, "returns: ")) {
      expect_identical(outcomes[[k]], want, label = label)
    } else {
      expect_match(outcomes[[k]], paste0("^", want), label = label)
    }
  }
  expect_false(file.exists(eps_file))
})

test_that("a plot cut by a failed write into a regular file is an error, and the cut file is removed", {
  skip_on_cran()
  skip_on_os("windows")
  # A file-size limit makes the write that crosses it fail (with the signal
  # ignored, as the shell passes that on) in a file of its own.
  job_dir <- withr::local_tempdir()
  plot <- file.path(job_dir, "plot.eps")
  script <- file.path(job_dir, "child.R")
  writeLines(c(
    "x <- Matrix::sparseMatrix(i = rep(1:300, each = 20), j = rep(1:20, 300), x = 1)",
    sprintf("outcome <- tryCatch({ vorsel::write_pattern_eps(x, '%s'); 'written' }, error = conditionMessage)", plot),
    "cat(outcome, '\\n')",
    sprintf("cat(file.exists('%s'), '\\n')", plot)), script)
  command <- sprintf("trap '' XFSZ; ulimit -f 16; exec %s --vanilla %s",
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  out <- suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"))
  refusal <- sprintf("vrs_crcsm2eps(): failed to write file %s (File too large); the partial file is removed", plot)
  expect_identical(trimws(out), c(refusal, "FALSE"))
})
