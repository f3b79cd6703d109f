// Standard controls: the windowless label, the push button and the edit field. Buttons and
// edits are windows of the system classes "Button" and "Edit" (subclassed), so the window
// list shows them as a user (or a test) would see them.
#pragma once

#include "base/Controls.h"

enum TTextLayout {
    tlTop,
    tlCenter,
    tlBottom
};
extern const TEnumNames TextLayoutNames;

class TLabel : public TGraphicControl {
    UPD_CLASS(TLabel)
public:
    explicit TLabel(TComponent* owner);

    TAlignment Alignment() const { return FAlignment; }
    void SetAlignment(TAlignment v);
    TTextLayout Layout() const { return FLayout; }
    void SetLayout(TTextLayout v);
    bool WordWrap() const { return FWordWrap; }
    void SetWordWrap(bool v);
    bool AutoSize() const { return FAutoSize; }
    void SetAutoSize(bool v);
    bool Transparent() const { return !FControlStyle.Contains(csOpaque); }
    void SetTransparent(bool v);
    bool ShowAccelChar() const { return FShowAccelChar; }
    void SetShowAccelChar(bool v);
    TWinControl* FocusControl = nullptr;
    void WndProc(TMessage& m) override;

protected:
    void Paint() override;
    void Loaded() override;
    // Draws the caption into rect with the DrawText flags (DT_CALCRECT to measure).
    virtual void DoDrawText(TRect& rect, int flags);
    virtual AnsiString GetLabelText();
    void AdjustBounds();

private:
    TAlignment FAlignment = taLeftJustify;
    TTextLayout FLayout = tlTop;
    bool FWordWrap = false;
    bool FAutoSize = true;
    bool FShowAccelChar = true;
};

class TButton : public TWinControl {
    UPD_CLASS(TButton)
public:
    explicit TButton(TComponent* owner);
    TModalResult ModalResult() const { return FModalResult; }
    void SetModalResult(TModalResult v) { FModalResult = v; }
    bool Default() const { return FDefault; }
    void SetDefault(bool v);
    bool Cancel() const { return FCancel; }
    void SetCancel(bool v) { FCancel = v; }
    // Sets the form's modal result (when not mrNone), then OnClick.
    void Click() override;
    void WndProc(TMessage& m) override;

protected:
    void CreateParams(TCreateParams& p) override;

private:
    TModalResult FModalResult = mrNone;
    bool FDefault = false;
    bool FCancel = false;
};

enum TEditCharCase {
    ecNormal,
    ecUpperCase,
    ecLowerCase
};

class TEdit : public TWinControl {
    UPD_CLASS(TEdit)
public:
    explicit TEdit(TComponent* owner);
    char PasswordChar() const { return FPasswordChar; }
    void SetPasswordChar(char c);
    int MaxLength() const { return FMaxLength; }
    void SetMaxLength(int n);  // 0: no limit
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool v);
    void SelectAll();
    TNotifyEvent OnChange;
    void WndProc(TMessage& m) override;

protected:
    void CreateParams(TCreateParams& p) override;
    void CreateHandleDone() override;

private:
    char FPasswordChar = 0;
    int FMaxLength = 0;
    bool FReadOnly = false;
};

void StdCtrlsInitialize();
