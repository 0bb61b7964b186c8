// Real-build stand-in of platform/kernel/kernel.h: the Windows kernel headers.
#pragma once

#include "../../wdk.h"
