/*
 * Builds exceptions from a message id or a ready text. Callers may pass an id in the negative form
 * that routines return; NormaliseId turns it positive both for the text lookup and for FIdent. The
 * message is formatted once, at construction, and TheMessage later gives it as it stands or in
 * UTF-8.
 */
#include "ZipBroker/ZBErrors.h"

#include "ZipBroker/ZBUTF8.h"

int EZipBroker::NormaliseId(int id) {
    // Every id of the table, the engine's result texts included, travels positive.
    if (id <= -ZBMsg::FirstId && id >= -ZBMsg::LastId) return -id;
    return id;
}

EZipBroker::EZipBroker(const AnsiString& text, bool display)
    : Exception(text), FDisplay(display), FIdent(ZBMsg::DS_UnknownError) {}

EZipBroker::EZipBroker(int id, bool display)
    : Exception(LoadZipStr(NormaliseId(id))), FDisplay(display), FIdent(NormaliseId(id)) {}

EZipBroker::EZipBroker(int id, int value)
    : Exception(Format(LoadZipStr(NormaliseId(id)), value)), FDisplay(true),
      FIdent(NormaliseId(id)) {}

EZipBroker::EZipBroker(int id, const AnsiString& arg)
    : Exception(Format(LoadZipStr(NormaliseId(id)), arg)), FArgKind(1), FArg1(arg), FDisplay(true),
      FIdent(NormaliseId(id)) {}

EZipBroker::EZipBroker(int id, const AnsiString& first, const AnsiString& second)
    : Exception(Format(LoadZipStr(NormaliseId(id)), first, second)), FArgKind(2), FArg1(first),
      FArg2(second), FDisplay(true), FIdent(NormaliseId(id)) {}

EZipBroker::EZipBroker(int id, std::initializer_list<TVarRec> args)
    : Exception(FormatV(LoadZipStr(NormaliseId(id)), args)), FDisplay(true),
      FIdent(NormaliseId(id)) {}

// String arguments go into the converted template exactly as given, so only the template passes
// through StrToUTF8. Integer and list arguments are not kept: FArgKind stays 0 and the finished
// message is converted whole.
AnsiString EZipBroker::TheMessage(bool utf8) const {
    if (!utf8) return Message();
    if (FArgKind == 0) return StrToUTF8(Message());
    AnsiString text = LoadZipStr(FIdent);
    if (!text.empty()) text = StrToUTF8(text);
    return FArgKind == 1 ? Format(text, FArg1) : Format(text, FArg1, FArg2);
}

EZipAbort::EZipAbort() : EZipBroker(ZBMsg::GE_Abort, false) {}
