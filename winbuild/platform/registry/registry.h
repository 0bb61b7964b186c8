// Real-build stand-in of platform/registry/registry.h: the Windows kernel headers.
#pragma once

#include "../../wdk.h"
