// Real-build stand-in of platform/files/files.h: the Windows kernel headers.
#pragma once

#include "../../wdk.h"
