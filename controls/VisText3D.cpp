// 3D text: the text drawn as layers, each moved by an offset from the one before.
#include "controls/VisGraph.h"

#include "base/Graphics.h"

namespace {

struct TLayerPainter {
    HDC Dc;
    const WideString& Text;
    UINT Flags;
    bool UseExtTextOut;
    RECT Work;
    int Dx = 0, Dy = 0;  // offsets add up from layer to layer

    void Move(int dx, int dy) {
        Dx += dx;
        Dy += dy;
    }
    void Layer(int dx, int dy, COLORREF color) {
        Move(dx, dy);
        SetTextColor(Dc, color);
        RECT r = Work;
        OffsetRect(&r, Dx, Dy);
        if (UseExtTextOut)
            DrawLines(r);
        else
            DrawTextExW(Dc, const_cast<wchar_t*>(Text.c_str()), static_cast<int>(Text.size()), &r,
                        Flags, nullptr);
    }
    void DrawLines(const RECT& r) {
        UINT align = TA_LEFT;
        int x = r.left;
        if (Flags & DT_CENTER) {
            align = TA_CENTER;
            x = (r.left + r.right) / 2;
        } else if (Flags & DT_RIGHT) {
            align = TA_RIGHT;
            x = r.right;
        }
        const UINT oldAlign = SetTextAlign(Dc, align | TA_TOP);
        TEXTMETRICW tm{};
        GetTextMetricsW(Dc, &tm);
        int y = r.top;
        size_t start = 0;
        for (;;) {
            size_t end = (Flags & DT_SINGLELINE) ? WideString::npos : Text.find(L'\n', start);
            WideString line =
                Text.substr(start, end == WideString::npos ? WideString::npos : end - start);
            if (!line.empty() && line.back() == L'\r') line.pop_back();
            ExtTextOutW(Dc, x, y, 0, nullptr, line.c_str(), static_cast<UINT>(line.size()),
                        nullptr);
            if (end == WideString::npos) break;
            start = end + 1;
            y += tm.tmHeight;
        }
        SetTextAlign(Dc, oldAlign);
    }
};

// Pre-offset and step of the extrusion for an orientation and depth.
void ExtrusionSteps(TVisThreeDOrientation o, int sd, int& px, int& py, int& sx, int& sy) {
    switch (o) {
    case toBottomLeft:
        px = 0;
        py = sd + 1;
        sx = 1;
        sy = -1;
        break;
    case toBottomRight:
        px = sd + 1;
        py = sd + 1;
        sx = -1;
        sy = -1;
        break;
    case toTopLeft:
        px = 0;
        py = 0;
        sx = 1;
        sy = 1;
        break;
    case toTopRight:
        px = sd + 1;
        py = 0;
        sx = -1;
        sy = 1;
        break;
    }
}

// The face colour and the style the text is drawn in: a disabled text takes the grey text
// colour and, as its disabled style says, the sunken style.
struct TTextFace {
    COLORREF Color;
    TVisThreeDStyle Style;
};

TTextFace FaceOf(const TVisText3DStyle& s, TVisText3DState state, COLORREF fontColor,
                 COLORREF brushColor) {
    TVisThreeDStyle st = s.Style;
    if (!state.Contains(tsEnabled) && s.DisabledStyle != dsNone) {
        if (s.DisabledStyle == ds3d ||
            (s.DisabledStyle == dsAuto && state.Contains(tsSunkenDisabled)))
            st = tdSunken;
        return TTextFace{GetSysColor(COLOR_GRAYTEXT), st};
    }
    return TTextFace{(st == tdPColorSunken || st == tdPColorRaised) ? brushColor : fontColor, st};
}

// The current font turned by angle degrees (the caller owns it).
HFONT RotatedFont(HDC dc, int angle) {
    LOGFONTW lf{};
    GetObjectW(GetCurrentObject(dc, OBJ_FONT), sizeof lf, &lf);
    lf.lfEscapement = lf.lfOrientation = angle * 10;
    return CreateFontIndirectW(&lf);
}

// The outline: the face layer as a path, stroked with a pen as wide as the shadow depth.
void PaintOutline(TLayerPainter& p, int sd, COLORREF face) {
    TGdiHandle<HPEN> pen(CreatePen(PS_SOLID, sd, face));
    TSelectGuard sel(p.Dc, pen.get());
    BeginPath(p.Dc);
    p.Layer(sd / 2, sd / 2, face);
    EndPath(p.Dc);
    StrokePath(p.Dc);
}

// The extrusion: sd layers stepping towards the face, in the shadow colour (tdExtrude) or from
// the shadow to the light colour (tdExtrudeEnh), then the face.
void PaintExtrusion(TLayerPainter& p, const TVisText3DStyle& s, TVisThreeDStyle st, COLORREF face) {
    const int sd = s.ShadowDepth;
    if (sd > 0) {
        int px = 0, py = 0, sx = 1, sy = 1;
        ExtrusionSteps(s.Orientation, sd, px, py, sx, sy);
        p.Move(px, py);
        for (int k = sd; k >= 1; --k) {
            const COLORREF c = st == tdExtrude
                                   ? s.ShadowColor
                                   : VisGradientColorAt(s.ShadowColor, s.LightColor, k - 1, sd);
            p.Layer(sx, sy, c);
        }
    }
    p.Layer(0, 0, face);
}

// Draws the layers of a style, the face last.
void PaintLayers(TLayerPainter& p, const TVisText3DStyle& s, const TTextFace& f) {
    const int ld = s.LightDepth, sd = s.ShadowDepth;
    const COLORREF lc = s.LightColor, sc = s.ShadowColor, face = f.Color;
    switch (f.Style) {
    case tdNone: p.Layer(0, 0, face); break;
    case tdSunken:
        p.Work.right -= ld;
        p.Layer(ld, ld, lc);
        p.Layer(-ld, -ld, face);
        break;
    case tdRaised:
        p.Work.right -= ld;
        p.Layer(0, 0, lc);
        p.Layer(ld, ld, face);
        break;
    case tdSunkenShadow:
    case tdPColorSunken:
        p.Work.right -= ld + sd;
        p.Layer(0, 0, sc);
        p.Layer(ld + sd, ld + sd, lc);
        p.Layer(-ld, -ld, face);
        break;
    case tdRaisedShadow:
    case tdPColorRaised:
        p.Work.right -= ld + sd;
        p.Layer(ld + sd, ld + sd, sc);
        p.Layer(-(ld + sd), -(ld + sd), lc);
        p.Layer(ld, ld, face);
        break;
    case tdShadow:
        p.Work.right -= sd;
        p.Layer(sd, sd, sc);
        p.Layer(-sd, -sd, face);
        break;
    case tdOutline: PaintOutline(p, sd, face); break;
    case tdExtrude:
    case tdExtrudeEnh: PaintExtrusion(p, s, f.Style, face); break;
    }
}

}  // namespace

void VisDrawText3DDC(HDC dc, const WideString& text, const TVisText3DStyle* style, const RECT* clip,
                     TVisText3DState state, UINT flags, const RECT& rect, COLORREF fontColor,
                     COLORREF brushColor) {
    if (text.empty() || IsRectEmpty(&rect)) return;
    const TVisText3DStyle none;
    const TVisText3DStyle& s = style ? *style : none;
    const bool rotated = s.Rotated && s.Angle != 0;

    const TGdiHandle<HFONT> rotatedFont(rotated ? RotatedFont(dc, s.Angle) : nullptr);
    const TSelectGuard selFont(dc, rotatedFont.get());
    RECT work = rect;
    if (s.Rotated) {
        work.left += s.PosX;
        work.top += s.PosY;
    }
    const TClipGuard clipGuard(dc, state.Contains(tsClip) ? (clip ? clip : &rect) : nullptr);

    const TTextFace face = FaceOf(s, state, fontColor, brushColor);
    const int oldExtra = SetTextCharacterExtra(dc, s.Tracing);
    const int oldBk = SetBkMode(dc, TRANSPARENT);
    const COLORREF oldText = GetTextColor(dc);
    TLayerPainter p{dc, text, flags, s.Tracing != 0 || rotated, work};
    PaintLayers(p, s, face);
    SetTextColor(dc, oldText);
    SetBkMode(dc, oldBk);
    SetTextCharacterExtra(dc, oldExtra);
}
