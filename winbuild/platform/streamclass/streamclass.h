// Real-build stand-in of platform/streamclass/streamclass.h: the Windows kernel headers.
#pragma once

#include "../../wdk.h"
