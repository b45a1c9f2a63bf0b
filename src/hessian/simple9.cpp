#include "vrs_hessian.h"
