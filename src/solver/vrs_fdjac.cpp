#include "vrs.h"
