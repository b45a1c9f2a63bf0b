# The elimination set of a fit as the solver takes it: one number per free
# parameter, equal numbers for the parameters of one block, 0 for the
# kept ones; NULL when the user gave none.
block_numbers <- function(blocks, par, free) {
  if (is.null(blocks)) return(NULL)
  labels <- names(par)
  if (is.list(blocks)) {
    numbers <- integer(length(par))
    for (k in seq_along(blocks)) {
      members <- blocks[[k]]
      at <- if (is.character(members)) {
        match(members, labels)
      } else if (is.numeric(members) && all(members == round(members))) {
        ifelse(members >= 1 & members <= length(par), members, NA_integer_)
      } else {
        stop("`blocks` must hold parameter names or positions", call. = FALSE)
      }
      if (anyNA(at)) {
        stop("`blocks` names ", ngettext(sum(is.na(at)), "a parameter", "parameters"), " that `par` does not have: ",
             paste(members[is.na(at)], collapse = ", "), call. = FALSE)
      }
      again <- at[numbers[at] != 0L | duplicated(at)]
      if (length(again) > 0L) {
        shown <- if (is.null(labels)) again else labels[again]
        stop("`blocks` puts ", ngettext(length(again), "parameter", "parameters"), " ",
             paste(shown, collapse = ", "), " in more than one block", call. = FALSE)
      }
      numbers[at] <- k
    }
  } else if (is.atomic(blocks) && length(blocks) == length(par)) {
    if (!is.null(names(blocks)) && !is.null(labels) && !identical(names(blocks), labels)) {
      stop("`blocks` is named in another order than `par`", call. = FALSE)
    }
    groups <- as.integer(factor(blocks))
    numbers <- ifelse(is.na(groups), 0L, groups)
  } else {
    stop("`blocks` must be a list of parameter groups, or a vector (or factor) with a group per parameter ",
         "(NA for the kept ones)", call. = FALSE)
  }
  as.integer(numbers[free])
}
