// Real-build stand-in of platform/kernel/ntbase.h: the Windows kernel headers.
#pragma once

#include "../../wdk.h"
