// The window message record of the class layer, decoded once by a window procedure and handed
// to WndProc(TMessage&) of controls and of the asynchronous components.
#pragma once

#include "base/SysTypes.h"

#define UPD_TMESSAGE_DEFINED 1
struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};
