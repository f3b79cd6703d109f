/*
 * Implements a label that its parent paints and two controls that wrap the system BUTTON and EDIT
 * windows. Each class describes itself in a class info record whose property entries lead to the
 * same setters that code calls, so stored forms and callers share one path. Label setters store
 * the value, then remeasure or repaint; button and edit setters store it and, if a window exists,
 * send it on as a message. Without a window the stored field waits for CreateParams or
 * CreateHandleDone. Clicks and text changes come back through WndProc as CN_COMMAND.
 */
#include "base/StdCtrls.h"

#include "base/Forms.h"

// Listed in the order of TTextLayout; keep the two in step when adding a value.
const TEnumNames TextLayoutNames{"tlTop", "tlCenter", "tlBottom"};

// ---- TLabel --------------------------------------------------------------------------------------

const TClassInfo& TLabel::StaticClassInfo() {
    // Built on the first call, which also builds the parent's record through its own
    // StaticClassInfo, so the order in which source files are initialized does not matter for that
    // link.
    static const TClassInfo ci{"TLabel",
                               &TGraphicControl::StaticClassInfo(),
                               &CreateForReader<TLabel>,
                               {props::Enum("Alignment", &TLabel::SetAlignment, AlignmentNames),
                                props::Enum("Layout", &TLabel::SetLayout, TextLayoutNames),
                                props::Bool("WordWrap", &TLabel::SetWordWrap),
                                props::Bool("AutoSize", &TLabel::SetAutoSize),
                                props::Bool("Transparent", &TLabel::SetTransparent),
                                props::Bool("ShowAccelChar", &TLabel::SetShowAccelChar)},
                               {},
                               {}};
    return ci;
}

TLabel::TLabel(TComponent* owner) : TGraphicControl(owner) {
    // csOpaque is set here, so a new label fills its background until SetTransparent(true) takes
    // the flag out.
    FControlStyle = {csCaptureMouse, csClickEvents,  csSetCaption,
                     csOpaque,       csReplicatable, csDoubleClicks};
    FWidth = 65;
    FHeight = 17;
}

void TLabel::SetAlignment(TAlignment v) {
    if (v == FAlignment) return;
    FAlignment = v;
    Invalidate();
}

void TLabel::SetLayout(TTextLayout v) {
    if (v == FLayout) return;
    FLayout = v;
    Invalidate();
}

// Wrapping changes the measured size as well as the look, so the bounds are recomputed before the
// repaint.
void TLabel::SetWordWrap(bool v) {
    if (v == FWordWrap) return;
    FWordWrap = v;
    AdjustBounds();
    Invalidate();
}

// Switching off keeps the current size, because AdjustBounds returns at once when FAutoSize is
// false.
void TLabel::SetAutoSize(bool v) {
    if (v == FAutoSize) return;
    FAutoSize = v;
    AdjustBounds();
}

void TLabel::SetTransparent(bool v) {
    // There is no separate field: transparency is the absence of csOpaque in the control style.
    if (v == Transparent()) return;
    if (v)
        FControlStyle.Exclude(csOpaque);
    else
        FControlStyle.Include(csOpaque);
    Invalidate();
}

void TLabel::SetShowAccelChar(bool v) {
    if (v == FShowAccelChar) return;
    FShowAccelChar = v;
    Invalidate();
}

// AdjustBounds does nothing while the component is loading, so setters called by the reader leave
// the size alone; the measuring is made up for here, with all properties in place.
void TLabel::Loaded() {
    TGraphicControl::Loaded();
    AdjustBounds();
}

AnsiString TLabel::GetLabelText() { return Caption(); }

void TLabel::DoDrawText(TRect& rect, int flags) {
    AnsiString text = GetLabelText();
    // When measuring, text with nothing visible would give no line height. A space is added for an
    // empty caption, and for a lone "&", which DrawText takes as a prefix and does not show.
    if ((flags & DT_CALCRECT) && (text.empty() || (FShowAccelChar && text == "&"))) text += " ";
    if (!FShowAccelChar) flags |= DT_NOPREFIX;
    flags = DrawTextBiDiModeFlags(flags);
    TCanvas* c = Canvas();
    c->SetFont(Font());
    if (!Enabled()) {
        // Disabled text looks engraved: a highlight copy one pixel right and down, then the
        // shadow-coloured text over it. The first pass works on a copy of rect, so the offset does
        // not reach the caller's rectangle, and a DT_CALCRECT result comes from the final call
        // alone.
        TRect r = rect;
        OffsetRect(r, 1, 1);
        c->Font()->SetColor(clBtnHighlight);
        c->DrawText(text, r, static_cast<UINT>(flags));
        c->Font()->SetColor(clBtnShadow);
    }
    c->DrawText(text, rect, static_cast<UINT>(flags));
}

void TLabel::Paint() {
    // Indexed by FAlignment, so the order must follow TAlignment: left, right, center.
    static const int kAlign[] = {DT_LEFT, DT_RIGHT, DT_CENTER};
    TCanvas* c = Canvas();
    TRect rect = ClientRect();
    if (!Transparent()) {
        c->Brush()->SetColor(Color());
        c->Brush()->SetStyle(bsSolid);
        c->FillRect(rect);
    }
    c->Brush()->SetStyle(bsClear);
    int flags = DT_EXPANDTABS | (FWordWrap ? DT_WORDBREAK : 0) | kAlign[FAlignment];
    if (FLayout != tlTop) {
        // DrawText aligns vertically only for single lines, so the text is measured first and the
        // top edge moved down by the spare height. With a height of 41 and text 13 high, 28 is
        // free: tlCenter moves the top by 14, tlBottom by 28.
        TRect calc = rect;
        DoDrawText(calc, flags | DT_CALCRECT);
        int free = rect.Height() - calc.Height();
        rect.Top += FLayout == tlBottom ? free : free / 2;
    }
    DoDrawText(rect, flags);
}

// Fits the label to its caption by running DoDrawText in measuring mode, so an override of
// DoDrawText or GetLabelText also decides the size.
void TLabel::AdjustBounds() {
    if (IsLoading() || !FAutoSize) return;
    TRect r = ClientRect();
    // Without wrapping the width must not limit the text, so a very wide rectangle is offered and
    // DT_CALCRECT shrinks it to the text. With wrapping the present width stays the limit and the
    // height grows.
    if (!FWordWrap) r.Right = r.Left + 0x3FFF;
    // Measuring uses a screen DC, so it needs no window for the label or its parent. The canvas
    // only borrows it: the handle is detached before ReleaseDC on the normal path and on the
    // exception path alike, or the canvas would keep a released DC.
    HDC dc = GetDC(nullptr);
    auto* cc = dynamic_cast<TControlCanvas*>(Canvas());
    if (cc) cc->FreeHandle();
    Canvas()->SetHandle(dc);
    try {
        DoDrawText(r, DT_EXPANDTABS | DT_CALCRECT | (FWordWrap ? DT_WORDBREAK : 0));
    } catch (...) {
        Canvas()->SetHandle(nullptr);
        ReleaseDC(nullptr, dc);
        throw;
    }
    Canvas()->SetHandle(nullptr);
    ReleaseDC(nullptr, dc);
    int x = FLeft;
    // Keeps the right edge in place: at left 100 and width 65, text 40 wide moves the label to
    // 125, and the edge stays at 165.
    if (FAlignment == taRightJustify) x += FWidth - r.Right;
    SetBounds(x, FTop, r.Right, r.Bottom);
}

void TLabel::WndProc(TMessage& m) {
    // The base class handles the message first; the label then measures and repaints.
    TGraphicControl::WndProc(m);
    if (m.Msg == CM_TEXTCHANGED || m.Msg == CM_FONTCHANGED) {
        AdjustBounds();
        Invalidate();
    }
}

// ---- TButton -------------------------------------------------------------------------------------

const TClassInfo& TButton::StaticClassInfo() {
    static const TClassInfo ci{"TButton",
                               &TWinControl::StaticClassInfo(),
                               &CreateForReader<TButton>,
                               {props::Int("ModalResult", &TButton::SetModalResult),
                                props::Bool("Default", &TButton::SetDefault),
                                props::Bool("Cancel", &TButton::SetCancel)},
                               {},
                               {}};
    return ci;
}

TButton::TButton(TComponent* owner) : TWinControl(owner) {
    FControlStyle = {csSetCaption, csDoubleClicks};
    FWidth = 75;
    FHeight = 25;
    FTabStop = true;
    FColor = clBtnFace;
    FParentColor = false;
    // FColor is assigned directly rather than through a setter, so the brush has to be brought in
    // line by hand.
    FBrush->SetColor(FColor);
}

void TButton::CreateParams(TCreateParams& p) {
    TWinControl::CreateParams(p);
    p.SystemClassName = "BUTTON";
    p.Style &= ~static_cast<DWORD>(WS_CLIPCHILDREN);
    // Applies a Default value set before the window existed; SetDefault covers the time after.
    p.Style |= (FDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
}

void TButton::SetDefault(bool v) {
    if (v == FDefault) return;
    FDefault = v;
    // The last argument, TRUE, makes the button redraw with its new border.
    if (FHandle) SendMessageA(FHandle, BM_SETSTYLE, v ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
}

void TButton::Click() {
    // The form gets its result before the inherited Click runs, so a click handler can still
    // replace or clear it.
    if (FModalResult != mrNone)
        if (TForm* f = GetParentForm(this)) f->SetModalResult(FModalResult);
    TWinControl::Click();
}

void TButton::WndProc(TMessage& m) {
    if (m.Msg == CN_COMMAND) {
        // The high word of WParam holds the notification code. Other codes are dropped here and do
        // not reach the base class.
        if (HIWORD(m.WParam) == BN_CLICKED) Click();
        return;
    }
    TWinControl::WndProc(m);
}

// ---- TEdit ---------------------------------------------------------------------------------------

const TClassInfo& TEdit::StaticClassInfo() {
    static const TClassInfo ci{
        "TEdit",
        &TWinControl::StaticClassInfo(),
        &CreateForReader<TEdit>,
        {props::Custom("PasswordChar",
                       [](TPersistent* o, const TPropValue& v) {
                           // Accepts a number or a string of at most one character: 42 and "*"
                           // both give '*', while "ab" raises EConvertError.
                           char c = 0;
                           if (v.K == TPropValue::pvInt)
                               c = static_cast<char>(v.Int);
                           else if (v.K == TPropValue::pvString && v.Str.size() <= 1)
                               c = v.Str.empty() ? 0 : v.Str[0];
                           else
                               throw EConvertError(
                                   Format("Invalid property value %s for PasswordChar",
                                          props::ValueText(v)));
                           dynamic_cast<TEdit&>(*o).SetPasswordChar(c);
                       }),
         props::Int("MaxLength", &TEdit::SetMaxLength),
         props::Bool("ReadOnly", &TEdit::SetReadOnly),
         props::EventField("OnChange", &TEdit::OnChange)},
        {},
        {}};
    return ci;
}

TEdit::TEdit(TComponent* owner) : TWinControl(owner) {
    FControlStyle = {csCaptureMouse, csSetCaption, csDoubleClicks};
    FWidth = 121;
    FHeight = 21;
    FTabStop = true;
    FColor = clWindow;
    FParentColor = false;
    FBrush->SetColor(FColor);
}

void TEdit::CreateParams(TCreateParams& p) {
    TWinControl::CreateParams(p);
    p.SystemClassName = "EDIT";
    p.Style &= ~static_cast<DWORD>(WS_CLIPCHILDREN);
    p.Style |= ES_AUTOHSCROLL | ES_LEFT;
    // The style only turns masking on; the character itself is sent in CreateHandleDone, once
    // there is a window to receive it.
    if (FPasswordChar) p.Style |= ES_PASSWORD;
    if (FReadOnly) p.Style |= ES_READONLY;
    p.ExStyle |= WS_EX_CLIENTEDGE;
}

void TEdit::CreateHandleDone() {
    // The cast to unsigned char stops sign extension: where char is signed, 0xB7 would otherwise
    // arrive as a huge WPARAM instead of 183.
    if (FPasswordChar)
        SendMessageA(FHandle, EM_SETPASSWORDCHAR, static_cast<unsigned char>(FPasswordChar), 0);
    SendMessageA(FHandle, EM_LIMITTEXT, static_cast<WPARAM>(FMaxLength), 0);
}

void TEdit::SetPasswordChar(char c) {
    if (c == FPasswordChar) return;
    FPasswordChar = c;
    if (FHandle) {
        SendMessageA(FHandle, EM_SETPASSWORDCHAR, static_cast<unsigned char>(c), 0);
        Invalidate();
    }
}

void TEdit::SetMaxLength(int n) {
    // Negative limits become 0, which EM_LIMITTEXT takes as the control's own maximum.
    if (n < 0) n = 0;
    FMaxLength = n;
    if (FHandle) SendMessageA(FHandle, EM_LIMITTEXT, static_cast<WPARAM>(n), 0);
}

void TEdit::SetReadOnly(bool v) {
    FReadOnly = v;
    if (FHandle) SendMessageA(FHandle, EM_SETREADONLY, v, 0);
}

void TEdit::SelectAll() {
    // The range 0 to -1 is the edit control's way of saying all text. Without a window the call
    // has no effect.
    if (FHandle) SendMessageA(FHandle, EM_SETSEL, 0, -1);
}

void TEdit::WndProc(TMessage& m) {
    if (m.Msg == CN_COMMAND) {
        // Only EN_CHANGE raises OnChange; other edit notifications end here too.
        if (HIWORD(m.WParam) == EN_CHANGE && OnChange) OnChange(this);
        return;
    }
    TWinControl::WndProc(m);
}

// Registers the three classes with their records; call it before reading a form that names them.
void StdCtrlsInitialize() {
    RegisterComponentClass(TLabel::StaticClassInfo());
    RegisterComponentClass(TButton::StaticClassInfo());
    RegisterComponentClass(TEdit::StaticClassInfo());
}
