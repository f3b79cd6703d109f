// The zip component's own modal box: an optional system icon, the message drawn as wide
// text (so a UTF-8 message shows correctly), an optional masked password edit, and a centred
// row of buttons captioned from the message table. Built in code, without a form resource.
#pragma once

#include "ZipBroker/ZBTypes.h"
#include "base/ExtCtrls.h"
#include "base/Forms.h"
#include "base/StdCtrls.h"

// A label that draws a UTF-16 caption.
class TZWideLabel : public TLabel {
public:
    explicit TZWideLabel(TComponent* owner) : TLabel(owner) {}
    const char* ClassName() const override { return "TZWideLabel"; }
    const WideString& WideCaption() const { return FWideCaption; }
    void SetWideCaption(const WideString& s);

protected:
    void DoDrawText(TRect& rect, int flags) override;

private:
    WideString FWideCaption;
};

// Context bits 16-20: the dialog kind. Bits 16-18 the message type (0 warning, 1 error,
// 2 information, 3 confirmation, 4+ none), bit 20 marks a kind as given.
class TZipDialogBox : public TForm {
public:
    TZipDialogBox(TComponent* owner, int context);
    const char* ClassName() const override { return "TZipDialogBox"; }
    void AfterConstruction() override;

    void Build(const AnsiString& title, const AnsiString& msg, TMsgDlgButtons btns, bool msgIsUTF8);
    int ShowModal() override;
    AnsiString PasswordText();
    int DialogKind() const { return FContext & ZBDialogKindMask; }
    int MessageType() const;
    int IconId() const { return FIcon; }
    int BeepType() const { return FBeep; }
    int AvgCharWidth() const { return FAvgWidth; }
    int AvgCharHeight() const { return FAvgHeight; }
    TEdit* PasswordEdit() const { return FPwdEdit; }

private:
    void MeasureCharSize();
    // The parts of Build. Sizes are in dialog units turned into pixels of the box's font.
    struct TLayout;
    TLayout Measure(const WideString& text, int buttons, int btnWidth);
    int AddButtons(TMsgDlgButtons btns, int firstTab, int& btnWidth);
    void AddPasswordEdit(TLayout& l);
    void AddIconAndText(const TLayout& l, const AnsiString& msg, const WideString& text,
                        bool msgIsUTF8);
    void PlaceButtons(const TLayout& l);
    int FAvgWidth = 0;
    int FAvgHeight = 0;
    int FBeep = 0;
    int FContext = 0;
    int FIcon = 0;
    TEdit* FPwdEdit = nullptr;
};
