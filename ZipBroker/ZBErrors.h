// The zip component's exception classes. An error is a message id (ZBMsgStr.h); a routine
// returns its negative or raises EZipBroker with it; ErrCode is always the positive id.
#pragma once

#include "ZipBroker/ZBMsgStr.h"

class EZipBroker : public Exception {
public:
    // A ready text: id DS_UnknownError ("Unknown Error").
    EZipBroker(const AnsiString& text, bool display);
    EZipBroker(const char* text, bool display) : EZipBroker(AnsiString(text), display) {}
    EZipBroker(int id, bool display);
    EZipBroker(int id, int value);
    EZipBroker(int id, const AnsiString& arg);
    EZipBroker(int id, const char* arg) : EZipBroker(id, AnsiString(arg)) {}
    EZipBroker(int id, const AnsiString& first, const AnsiString& second);
    EZipBroker(int id, std::initializer_list<TVarRec> args);
    const char* ClassName() const override { return "EZipBroker"; }

    int Ident() const { return FIdent; }
    bool Display() const { return FDisplay; }
    void SetDisplay(bool d) { FDisplay = d; }
    // The message for display; with utf8 the id's text is fetched again and converted.
    AnsiString TheMessage(bool utf8) const;

    // An id whose absolute value lies in the message table becomes positive; any other
    // value stays as it is.
    static int NormaliseId(int id);

protected:
    int8_t FArgKind = 0;  // 0 complete, 1 one string argument, 2 two
    AnsiString FArg1;
    AnsiString FArg2;
    bool FDisplay = false;
    int FIdent = 0;
};

// A user's abort: GE_Abort "User Abort", never shown.
class EZipAbort : public EZipBroker {
public:
    EZipAbort();
    const char* ClassName() const override { return "EZipAbort"; }
};
