#include "vrs_diagnostics.h"

void vrs_register_diagnostics() {}
