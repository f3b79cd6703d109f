/*
 * Draws a picture inside a control's client area and describes the control's class to the form
 * reader. A change in the picture arrives through its OnChange event, which may resize the control
 * and then invalidates it. Painting works out the target rectangle afresh from the flags and both
 * sizes, so no layout is stored.
 */
#include "base/ExtCtrls.h"

const TClassInfo& TImage::StaticClassInfo() {
    static const TClassInfo ci{"TImage",
                               &TGraphicControl::StaticClassInfo(),
                               &CreateForReader<TImage>,
                               {props::Bool("Center", &TImage::SetCenter),
                                props::Bool("Stretch", &TImage::SetStretch),
                                props::Bool("Proportional", &TImage::SetProportional),
                                props::Bool("Transparent", &TImage::SetTransparent),
                                props::Bool("AutoSize", &TImage::SetAutoSize)},
                               {},
                               {}};
    return ci;
}

TImage::TImage(TComponent* owner) : TGraphicControl(owner), FPicture(CreateObj<TPicture>()) {
    FControlStyle.Include(csReplicatable);
    FWidth = 105;
    FHeight = 105;
    FPicture->OnChange = TNotifyEvent(this, &TImage::PictureChanged);
}

TImage::~TImage() {
    // Cleared first, so that freeing the picture cannot call back into a control being destroyed.
    FPicture->OnChange.Clear();
    FreeObj(FPicture);
}

void TImage::SetCenter(bool v) {
    if (v == FCenter) return;
    FCenter = v;
    Invalidate();
}

void TImage::SetStretch(bool v) {
    if (v == FStretch) return;
    FStretch = v;
    Invalidate();
}

void TImage::SetProportional(bool v) {
    if (v == FProportional) return;
    FProportional = v;
    Invalidate();
}

void TImage::SetTransparent(bool v) {
    if (v == FTransparent) return;
    FTransparent = v;
    Invalidate();
}

// Setting true again refits the control to its picture; setting false keeps the current size.
void TImage::SetAutoSize(bool v) {
    FAutoSize = v;
    if (v) PictureChanged(this);
}

void TImage::PictureChanged(TObject*) {
    if (FAutoSize && FPicture->Width() > 0 && FPicture->Height() > 0)
        SetBounds(FLeft, FTop, FPicture->Width(), FPicture->Height());
    Invalidate();
}

TRect TImage::DestRect() {
    int w = FPicture->Width(), h = FPicture->Height();
    TRect cr = ClientRect();
    int cw = cr.Width(), ch = cr.Height();
    // Proportional alone only shrinks a picture that is too large; with Stretch it also enlarges.
    if (FStretch || (FProportional && (w > cw || h > ch))) {
        if (FProportional && w > 0 && h > 0) {
            // Cross-multiplied in 64 bits to avoid overflow. A 200x200 picture in a 100x50 client
            // gives 20000 > 10000, so height limits it and it becomes 50x50.
            if (static_cast<int64_t>(cw) * h > static_cast<int64_t>(ch) * w) {
                w = static_cast<int>(static_cast<int64_t>(w) * ch / h);
                h = ch;
            } else {
                h = static_cast<int>(static_cast<int64_t>(h) * cw / w);
                w = cw;
            }
        } else {
            w = cw;
            h = ch;
        }
    }
    int x = 0, y = 0;
    if (FCenter) {
        // Negative for an oversized picture, which then loses both edges equally: (100 - 200) / 2
        // = -50.
        x = (cw - w) / 2;
        y = (ch - h) / 2;
    }
    return Bounds(x, y, w, h);
}

void TImage::Paint() {
    TGraphic* g = FPicture->Graphic();
    if (!g || g->Empty()) return;
    if (g->Transparent() != FTransparent) {
        // Detached so that switching the flag cannot invalidate the control from within its own
        // painting.
        TNotifyEvent saved = g->OnChange;
        g->OnChange.Clear();
        g->SetTransparent(FTransparent);
        g->OnChange = saved;
    }
    Canvas()->StretchDraw(DestRect(), g);
}

void ExtCtrlsInitialize() { RegisterComponentClass(TImage::StaticClassInfo()); }
