#include "tests/tools/lumacap/toolrun.h"
