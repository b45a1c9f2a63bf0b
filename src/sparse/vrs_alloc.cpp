#include "vrs_sparse.h"
