#include "vrs_cholmod.h"
