// 3D text: the text drawn as layers, each moved by an offset from the one before.
#include "controls/VisGraph.h"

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

}  // namespace

void VisDrawText3DDC(HDC dc, const WideString& text, const TVisText3DStyle* style, const RECT* clip,
                     TVisText3DState state, UINT flags, const RECT& rect, COLORREF fontColor,
                     COLORREF brushColor) {
    if (text.empty() || IsRectEmpty(&rect)) return;
    const TVisText3DStyle none;
    const TVisText3DStyle& s = style ? *style : none;
    const bool rotated = s.Rotated && s.Angle != 0;

    HFONT rotatedFont = nullptr;
    HGDIOBJ oldFont = nullptr;
    if (rotated) {
        LOGFONTW lf{};
        GetObjectW(GetCurrentObject(dc, OBJ_FONT), sizeof lf, &lf);
        lf.lfEscapement = lf.lfOrientation = s.Angle * 10;
        rotatedFont = CreateFontIndirectW(&lf);
        oldFont = SelectObject(dc, rotatedFont);
    }
    RECT work = rect;
    if (s.Rotated) {
        work.left += s.PosX;
        work.top += s.PosY;
    }
    HRGN oldClip = nullptr;
    bool hadClip = false;
    const bool clipping = state.Contains(tsClip);
    if (clipping) {
        oldClip = CreateRectRgn(0, 0, 0, 0);
        hadClip = GetClipRgn(dc, oldClip) == 1;
        HRGN r = CreateRectRgnIndirect(clip ? clip : &rect);
        ExtSelectClipRgn(dc, r, RGN_AND);
        DeleteObject(r);
    }

    TVisThreeDStyle st = s.Style;
    COLORREF face;
    if (!state.Contains(tsEnabled) && s.DisabledStyle != dsNone) {
        face = GetSysColor(COLOR_GRAYTEXT);
        if (s.DisabledStyle == ds3d ||
            (s.DisabledStyle == dsAuto && state.Contains(tsSunkenDisabled)))
            st = tdSunken;
    } else {
        face = (st == tdPColorSunken || st == tdPColorRaised) ? brushColor : fontColor;
    }
    const int oldExtra = SetTextCharacterExtra(dc, s.Tracing);
    const int oldBk = SetBkMode(dc, TRANSPARENT);
    const COLORREF oldText = GetTextColor(dc);

    const int ld = s.LightDepth, sd = s.ShadowDepth;
    const COLORREF lc = s.LightColor, sc = s.ShadowColor;
    TLayerPainter p{dc, text, flags, s.Tracing != 0 || rotated, work};
    switch (st) {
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
    case tdOutline: {
        HPEN pen = CreatePen(PS_SOLID, sd, face);
        HGDIOBJ oldPen = SelectObject(dc, pen);
        BeginPath(dc);
        p.Layer(sd / 2, sd / 2, face);
        EndPath(dc);
        StrokePath(dc);
        SelectObject(dc, oldPen);
        DeleteObject(pen);
        break;
    }
    case tdExtrude:
    case tdExtrudeEnh: {
        if (sd > 0) {
            int px = 0, py = 0, sx = 1, sy = 1;
            ExtrusionSteps(s.Orientation, sd, px, py, sx, sy);
            p.Move(px, py);
            for (int k = sd; k >= 1; --k) {
                const COLORREF c = st == tdExtrude ? sc : VisGradientColorAt(sc, lc, k - 1, sd);
                p.Layer(sx, sy, c);
            }
        }
        p.Layer(0, 0, face);
        break;
    }
    }

    SetTextColor(dc, oldText);
    SetBkMode(dc, oldBk);
    SetTextCharacterExtra(dc, oldExtra);
    if (clipping) {
        SelectClipRgn(dc, hadClip ? oldClip : nullptr);
        DeleteObject(oldClip);
    }
    if (rotatedFont) {
        SelectObject(dc, oldFont);
        DeleteObject(rotatedFont);
    }
}
