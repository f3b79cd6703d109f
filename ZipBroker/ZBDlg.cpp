/*
 * Builds a modal message box whose sizes all follow from the message font of the system.
 * AfterConstruction sets that font, measures its characters and picks icon and beep, so it has to
 * run before Build. Build creates the buttons first, because their captions decide the button
 * width, then measures the text, adds the password entry if asked, fixes the client size and
 * places the rest. A TLayout carries the sizes from step to step, and a set FPwdEdit tells the
 * later steps to leave room for the entry.
 */
#include "ZipBroker/ZBDlg.h"

#include "ZipBroker/ZBMsgStr.h"
#include "ZipBroker/ZBUTF8.h"

#include <cstddef>

namespace {

struct TTypeLook {
    int Icon;
    int Beep;
};
// By message type (clamped to 4).
const TTypeLook TypeLooks[5] = {
    {32515, MB_ICONEXCLAMATION},  // warning: IDI_EXCLAMATION
    {32513, MB_ICONHAND},         // error: IDI_HAND
    {32516, MB_ICONASTERISK},     // information: IDI_ASTERISK
    {32514, MB_ICONQUESTION},     // confirmation: IDI_QUESTION
    {0, 0},                       // password entry, custom
};

struct TButtonLook {
    TMsgDlgBtn Btn;
    int CaptionId;
    TModalResult Result;
};
// The order here is the order in which AddButtons creates the buttons.
const TButtonLook ButtonLooks[] = {
    {mbYes, ZBMsg::ZB_Yes, mrYes},
    {mbNo, ZBMsg::ZB_No, mrNo},
    {mbOK, ZBMsg::ZB_OK, mrOk},
    {mbCancel, ZBMsg::ZB_Cancel, mrCancel},
    {mbAbort, ZBMsg::ZB_Abort, mrAbort},
    {mbRetry, ZBMsg::ZB_Retry, mrRetry},
    {mbIgnore, ZBMsg::ZB_Ignore, mrIgnore},
    {mbAll, ZBMsg::ZB_CancelAll, mrAll},
    {mbNoToAll, ZBMsg::ZB_NoToAll, mrNoToAll},
    {mbYesToAll, ZBMsg::ZB_YesToAll, mrYesToAll},
};

constexpr int PasswordChars = 80;

// A DC of the screen with the font selected; restores on scope exit.
class TFontDC {
public:
    explicit TFontDC(HFONT f) : FDC(GetDC(nullptr)) { FOld = SelectObject(FDC, f); }
    ~TFontDC() {
        // The old font goes back before the DC is released, so the caller's font is no longer
        // selected anywhere when it is deleted.
        SelectObject(FDC, FOld);
        ReleaseDC(nullptr, FDC);
    }
    HDC DC() const { return FDC; }

private:
    HDC FDC;
    HGDIOBJ FOld;
};

}  // namespace

// ---- TZWideLabel ------------------------------------------------------------------------------

void TZWideLabel::SetWideCaption(const WideString& s) {
    FWideCaption = s;
    Invalidate();
}

// Draws FWideCaption in place of the ANSI caption; the flags pass through unchanged, so a
// DT_CALCRECT call measures the wide text too.
void TZWideLabel::DoDrawText(TRect& rect, int flags) {
    TCanvas* c = Canvas();
    c->SetFont(Font());
    DrawTextW(c->Handle(), FWideCaption.c_str(), static_cast<int>(FWideCaption.size()), rect.ptr(),
              static_cast<UINT>(flags));
}

// ---- TZipDialogBox ------------------------------------------------------------------------------

TZipDialogBox::TZipDialogBox(TComponent* owner, int context)
    : TForm(owner, CreateNew), FContext(context) {
    // A context that names no kind is taken as a plain message box.
    if ((FContext & ZBDialogKindMask) == 0) FContext |= ZBMessageDialog;
}

void TZipDialogBox::AfterConstruction() {
    TForm::AfterConstruction();
    NONCLIENTMETRICSA ncm{};
    // The size stops right after lfMessageFont and leaves out iPaddedBorderWidth, since Windows
    // versions before that field reject the longer structure.
    ncm.cbSize = offsetof(NONCLIENTMETRICSA, lfMessageFont) + sizeof(LOGFONTA);
    if (SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, ncm.cbSize, &ncm, 0)) {
        HFONT f = CreateFontIndirectA(&ncm.lfMessageFont);
        if (f) {
            Font()->SetHandle(f);
            DeleteObject(f);
        }
    }
    // Has to follow the font change; if the system gave no font, the form's present one is
    // measured.
    MeasureCharSize();
    const TTypeLook& look = TypeLooks[MessageType()];
    FIcon = look.Icon;
    FBeep = look.Beep;
}

// Values 4 to 7 all become 4, which keeps the index inside TypeLooks: 0x20000 gives 2,
// information, and 0x50000 gives 5, then 4.
int TZipDialogBox::MessageType() const {
    const int t = (FContext >> 16) & 7;
    return t > 4 ? 4 : t;
}

void TZipDialogBox::MeasureCharSize() {
    // 26 capitals, a blank, 25 small letters, a blank, the digits and ':' = 64 characters.
    static const char Sample[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxy 0123456789:";
    TFontDC dc(Font()->Handle());
    SIZE sz{};
    GetTextExtentPoint32A(dc.DC(), Sample, 64, &sz);
    // Whole pixels only: a sample 455 pixels wide gives 7.
    FAvgWidth = sz.cx / 64;
    FAvgHeight = sz.cy;
}

// All in pixels. ClientW stays 0 until Build sets it, after the password entry has had its chance
// to widen ContentW.
struct TZipDialogBox::TLayout {
    int HMargin, VMargin, HSpacing, VSpacing, BtnWidth, BtnHeight, BtnSpacing;
    int TextW, TextH, IconTextW, IconTextH, GroupW, ContentW, ContentH, ClientW;
};

// Creates the buttons asked for, in their fixed order; btnWidth grows to the widest caption.
int TZipDialogBox::AddButtons(TMsgDlgButtons btns, int firstTab, int& btnWidth) {
    // Enter goes to OK, else Yes, else Retry; Escape goes to Cancel, else No, else OK. A box with
    // OK alone thus answers both keys with it.
    const TMsgDlgBtn defBtn = btns.Contains(mbOK) ? mbOK : btns.Contains(mbYes) ? mbYes : mbRetry;
    const TMsgDlgBtn cancelBtn = btns.Contains(mbCancel) ? mbCancel
                                 : btns.Contains(mbNo)   ? mbNo
                                                         : mbOK;
    int tab = firstTab;
    int count = 0;
    TFontDC dc(Font()->Handle());
    const UINT rtl = static_cast<UINT>(DrawTextBiDiModeFlagsReadingOnly());
    for (const TButtonLook& b : ButtonLooks) {
        if (!btns.Contains(b.Btn)) continue;
        ++count;
        TButton* btn = CreateComponent<TButton>(this);
        btn->SetParent(this);
        btn->SetName(Format("zbdlg%d", static_cast<int>(b.Btn)));
        const AnsiString cap = LoadZipStr(b.CaptionId);
        btn->SetCaption(cap);
        btn->SetModalResult(b.Result);
        btn->SetDefault(b.Btn == defBtn);
        btn->SetCancel(b.Btn == cancelBtn);
        btn->SetTabStop(true);
        btn->SetTabOrder(tab++);
        RECT r{0, 0, 0, 0};
        DrawTextA(dc.DC(), cap.c_str(), -1, &r, DT_CALCRECT | DT_LEFT | DT_SINGLELINE | rtl);
        // Adds 8 pixels around the caption. The widest caption sets the one width that all buttons
        // share.
        if (r.right - r.left + 8 > btnWidth) btnWidth = r.right - r.left + 8;
    }
    return count;
}

// Horizontal units are a quarter of the average width, vertical ones an eighth of the height, and
// MulDiv rounds to nearest. With W = 6 and H = 13, HMargin is 12 and BtnHeight is 182 / 8, rounded
// to 23.
TZipDialogBox::TLayout TZipDialogBox::Measure(const WideString& text, int buttons, int btnWidth) {
    const int W = FAvgWidth, H = FAvgHeight;
    TLayout l{};
    l.HMargin = MulDiv(8, W, 4);
    l.VMargin = MulDiv(8, H, 8);
    l.HSpacing = MulDiv(10, W, 4);
    l.VSpacing = MulDiv(10, H, 8);
    l.BtnWidth = btnWidth;
    l.BtnHeight = MulDiv(14, H, 8);
    l.BtnSpacing = MulDiv(4, W, 4);
    TFontDC dc(Font()->Handle());
    const UINT rtl = static_cast<UINT>(DrawTextBiDiModeFlagsReadingOnly());
    // Text wraps at half the screen width; DT_CALCRECT then shrinks the rectangle to shorter text
    // or widens it for a longer single word.
    RECT tr{0, 0, GetSystemMetrics(SM_CXSCREEN) / 2, 0};
    DrawTextW(dc.DC(), text.c_str(), static_cast<int>(text.size()), &tr,
              DT_EXPANDTABS | DT_CALCRECT | DT_WORDBREAK | rtl);
    l.TextW = tr.right;
    l.TextH = tr.bottom;
    l.IconTextW = l.TextW + (FIcon ? 32 + l.HSpacing : 0);
    l.IconTextH = FIcon && l.TextH < 32 ? 32 : l.TextH;
    // There is one gap fewer than buttons: three of 75 with gaps of 6 take 237. Without the zero
    // case an empty row would get a negative width.
    l.GroupW = buttons == 0 ? 0 : l.BtnWidth * buttons + l.BtnSpacing * (buttons - 1);
    l.ContentW = l.IconTextW > l.GroupW ? l.IconTextW : l.GroupW;
    l.ContentH = l.IconTextH + l.BtnHeight;
    return l;
}

void TZipDialogBox::AddPasswordEdit(TLayout& l) {
    const int W = FAvgWidth;
    if (l.ContentW < PasswordChars * W) l.ContentW = PasswordChars * W;
    FPwdEdit = CreateComponent<TEdit>(this);
    FPwdEdit->SetParent(this);
    FPwdEdit->SetName("zbdEdit");
    FPwdEdit->SetText(AnsiString());
    FPwdEdit->SetPasswordChar('*');
    FPwdEdit->SetMaxLength(PasswordChars);
    FPwdEdit->SetTabOrder(1);
    FPwdEdit->SetTabStop(true);
    FPwdEdit->SetBiDiMode(BiDiMode());
    const int ew = PasswordChars * W > l.TextW ? PasswordChars * W : l.TextW;
    // The left edge lines up with the text, past the icon if there is one.
    FPwdEdit->SetBounds(l.IconTextW - l.TextW + l.HMargin, l.IconTextH + l.VMargin + l.VSpacing, ew,
                        15);
    SetActiveControl(FPwdEdit);
    // The height is read back from the control, which may differ from the 15 asked for.
    l.ContentH += FPwdEdit->Height() + l.VMargin;
}

void TZipDialogBox::AddIconAndText(const TLayout& l, const AnsiString& msg, const WideString& text,
                                   bool msgIsUTF8) {
    if (FIcon) {
        TImage* img = CreateComponent<TImage>(this);
        img->SetParent(this);
        img->SetName("Image");
        img->Picture()->Icon()->SetHandle(LoadIconA(nullptr, MAKEINTRESOURCEA(FIcon)), true);
        img->SetBounds(l.HMargin, l.VMargin, 32, 32);
    }
    TZWideLabel* label = CreateComponent<TZWideLabel>(this);
    label->SetParent(this);
    label->SetName("zbdText");
    label->SetAutoSize(false);
    label->SetWordWrap(true);
    label->SetWideCaption(text);
    label->SetCaption(msgIsUTF8 ? WideToAnsi(text) : msg);
    label->SetBiDiMode(BiDiMode());
    int labelX = l.IconTextW - l.TextW + l.HMargin;
    // Mirrors the label for right-to-left reading: with ClientW 400, labelX 59 and TextW 200 it
    // moves to 141.
    if (UseRightToLeftAlignment()) labelX = l.ClientW - labelX - l.TextW;
    label->SetBounds(labelX, l.VMargin, l.TextW, l.TextH);
    // The entry is mirrored only now because ClientW was not yet known when it was placed.
    if (FPwdEdit && UseRightToLeftAlignment())
        FPwdEdit->SetLeft(l.ClientW - FPwdEdit->Left() - FPwdEdit->Width());
}

// The buttons in one row, centred below the text (and the password entry).
void TZipDialogBox::PlaceButtons(const TLayout& l) {
    int x = (l.ClientW - l.GroupW) / 2;
    int y = l.IconTextH + l.VMargin + l.VSpacing;
    if (FPwdEdit) y += FPwdEdit->Height() + l.VSpacing;
    for (int i = 0; i < ComponentCount(); ++i) {
        // The cast skips the image, the label and the password entry, which belong to the same
        // form.
        auto* btn = dynamic_cast<TButton*>(Components(i));
        if (!btn) continue;
        btn->SetBounds(x, y, l.BtnWidth, l.BtnHeight);
        x += l.BtnWidth + l.BtnSpacing;
    }
}

void TZipDialogBox::Build(const AnsiString& title, const AnsiString& msg, TMsgDlgButtons btns,
                          bool msgIsUTF8) {
    const bool password = DialogKind() == ZBPasswordDialog;
    if (Application) SetBiDiMode(Application->BiDiMode);
    SetBorderStyle(bsDialog);
    SetCaption(title.empty() && Application ? Application->Title() : title);
    const WideString text = msgIsUTF8 ? UTF8ToWide(msg, -1) : AnsiToWide(msg);

    // 50 units is the least width; AddButtons may raise it, so Measure has to come after.
    int btnWidth = MulDiv(50, FAvgWidth, 4);
    const int buttons = AddButtons(btns, password ? 2 : 1, btnWidth);
    TLayout l = Measure(text, buttons, btnWidth);
    if (password) AddPasswordEdit(l);

    l.ClientW = l.ContentW + 2 * l.HMargin;
    SetClientSize(l.ClientW, l.ContentH + l.VSpacing + 2 * l.VMargin);
    // Width() and Height() include the frame, so centring waits until the client size is set.
    SetBounds(GetSystemMetrics(SM_CXSCREEN) / 2 - Width() / 2,
              GetSystemMetrics(SM_CYSCREEN) / 2 - Height() / 2, Width(), Height());
    AddIconAndText(l, msg, text, msgIsUTF8);
    PlaceButtons(l);
}

int TZipDialogBox::ShowModal() {
    // A beep of 0, as for message type 4, keeps the box silent.
    if (FBeep) MessageBeep(static_cast<UINT>(FBeep));
    return TForm::ShowModal();
}

// An empty result means either no entry in this box or nothing typed.
AnsiString TZipDialogBox::PasswordText() { return FPwdEdit ? FPwdEdit->Text() : AnsiString(); }
