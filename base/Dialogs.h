// Message-dialog types shared by the components' own dialog boxes.
#pragma once

#include "base/Classes.h"

enum TMsgDlgType {
    mtWarning,
    mtError,
    mtInformation,
    mtConfirmation,
    mtCustom
};
enum TMsgDlgBtn {
    mbYes,
    mbNo,
    mbOK,
    mbCancel,
    mbAbort,
    mbRetry,
    mbIgnore,
    mbAll,
    mbNoToAll,
    mbYesToAll,
    mbHelp
};
using TMsgDlgButtons = TSet<TMsgDlgBtn>;
// Declared only: one source file has to define it, or code using it fails to link.
extern const TEnumNames MsgDlgBtnNames;

constexpr TMsgDlgButtons mbYesNoCancel{mbYes, mbNo, mbCancel};
// Extends mbYesNoCancel with the two to-all answers; mbAll is a separate button and stays out.
constexpr TMsgDlgButtons mbYesAllNoAllCancel{mbYes, mbYesToAll, mbNo, mbNoToAll, mbCancel};
constexpr TMsgDlgButtons mbOKCancel{mbOK, mbCancel};
constexpr TMsgDlgButtons mbAbortRetryIgnore{mbAbort, mbRetry, mbIgnore};
constexpr TMsgDlgButtons mbAbortIgnore{mbAbort, mbIgnore};
