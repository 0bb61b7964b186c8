// Real-build stand-in of platform/usb/usb.h: the Windows kernel headers.
#pragma once

#include "../../wdk.h"
