#include "vrs_cholmod.h"

void vrs_register_cholmod() {}
