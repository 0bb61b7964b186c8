// Real-build stand-in of platform/ks/ks.h: the Windows kernel headers.
#pragma once

#include "../../wdk.h"
