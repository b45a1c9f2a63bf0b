#include "vrs_diagnostics.h"
