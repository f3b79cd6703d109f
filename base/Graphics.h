// Graphics of the class layer: colours, fonts, pens, brushes, the canvas over a device
// context, and the picture formats (bitmap, icon, registered formats such as PNG).
//
// GDI ownership is in the types: a TFont/TPen/TBrush owns its handle and recreates it after a
// change; a TCanvas selects its objects into the DC it is given and puts the DC's original
// objects back before it lets go of the DC; TBitmap owns its DIB section and memory DC.
#pragma once

#include "base/Classes.h"
#include "base/Streams.h"
#include "base/Types.h"

// ---- colours ---------------------------------------------------------------------------------

// 0x00BBGGRR, or a system colour (0xFF000000 | COLOR_xxx), or one of the special values.
using TColor = int32_t;

constexpr TColor clSystemColor = static_cast<TColor>(0xFF000000);
constexpr TColor clScrollBar = clSystemColor | COLOR_SCROLLBAR;
constexpr TColor clBackground = clSystemColor | COLOR_BACKGROUND;
constexpr TColor clActiveCaption = clSystemColor | COLOR_ACTIVECAPTION;
constexpr TColor clInactiveCaption = clSystemColor | COLOR_INACTIVECAPTION;
constexpr TColor clMenu = clSystemColor | COLOR_MENU;
constexpr TColor clWindow = clSystemColor | COLOR_WINDOW;
constexpr TColor clWindowFrame = clSystemColor | COLOR_WINDOWFRAME;
constexpr TColor clMenuText = clSystemColor | COLOR_MENUTEXT;
constexpr TColor clWindowText = clSystemColor | COLOR_WINDOWTEXT;
constexpr TColor clCaptionText = clSystemColor | COLOR_CAPTIONTEXT;
constexpr TColor clActiveBorder = clSystemColor | COLOR_ACTIVEBORDER;
constexpr TColor clInactiveBorder = clSystemColor | COLOR_INACTIVEBORDER;
constexpr TColor clAppWorkSpace = clSystemColor | COLOR_APPWORKSPACE;
constexpr TColor clHighlight = clSystemColor | COLOR_HIGHLIGHT;
constexpr TColor clHighlightText = clSystemColor | COLOR_HIGHLIGHTTEXT;
constexpr TColor clBtnFace = clSystemColor | COLOR_BTNFACE;
constexpr TColor clBtnShadow = clSystemColor | COLOR_BTNSHADOW;
constexpr TColor clGrayText = clSystemColor | COLOR_GRAYTEXT;
constexpr TColor clBtnText = clSystemColor | COLOR_BTNTEXT;
constexpr TColor clInactiveCaptionText = clSystemColor | COLOR_INACTIVECAPTIONTEXT;
constexpr TColor clBtnHighlight = clSystemColor | COLOR_BTNHIGHLIGHT;
constexpr TColor cl3DDkShadow = clSystemColor | COLOR_3DDKSHADOW;
constexpr TColor cl3DLight = clSystemColor | COLOR_3DLIGHT;
constexpr TColor clInfoText = clSystemColor | COLOR_INFOTEXT;
constexpr TColor clInfoBk = clSystemColor | COLOR_INFOBK;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clLtGray = 0xC0C0C0;
constexpr TColor clDkGray = 0x808080;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clMoneyGreen = 0xC0DCC0;
constexpr TColor clSkyBlue = 0xF0CAA6;
constexpr TColor clCream = 0xF0FBFF;
constexpr TColor clMedGray = 0xA4A0A0;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;

// The RGB value of a colour: system colours through GetSysColor; others unchanged.
TColor ColorToRGB(TColor c);
// "clBtnFace" -> value; also accepts the framework's colour names only.
bool IdentToColor(const AnsiString& ident, TColor& color);
AnsiString ColorToIdent(TColor c);  // empty when the colour has no name
// "DEFAULT_CHARSET" and the other charset names.
bool IdentToCharset(const AnsiString& ident, int& charset);

namespace props {
// A colour property: an integer or a colour name (clBtnFace...).
template <class C> TPropInfo Color(const char* name, void (C::*set)(TColor)) {
    return Custom(name, [set, name](TPersistent* o, const TPropValue& v) {
        TColor c = 0;
        if (v.K == TPropValue::pvInt)
            c = static_cast<TColor>(v.Int);
        else if (v.K != TPropValue::pvIdent || !IdentToColor(v.Str, c))
            throw EConvertError(Format("Invalid property value %s for %s", ValueText(v), name));
        (dynamic_cast<C&>(*o).*set)(c);
    });
}
}  // namespace props

// ---- graphics objects --------------------------------------------------------------------------

class TGraphicsObject : public TPersistent {
public:
    const char* ClassName() const override { return "TGraphicsObject"; }
    TNotifyEvent OnChange;

protected:
    virtual void Changed();
    // Drops the GDI handle and tells the listeners: a canvas lets go of the old handle and a
    // window takes the new one before the old one is deleted.
    template <class H> void ChangedDropping(H& handle) {
        H old = handle;
        handle = nullptr;
        Changed();
        if (old) DeleteObject(old);
    }
};

enum TFontStyle {
    fsBold,
    fsItalic,
    fsUnderline,
    fsStrikeOut
};
using TFontStyles = TSet<TFontStyle>;
enum TFontPitch {
    fpDefault,
    fpVariable,
    fpFixed
};
extern const TEnumNames FontStyleNames;

class TFont : public TGraphicsObject {
    UPD_CLASS(TFont)
public:
    TFont();
    ~TFont() override;
    void Assign(TPersistent* source) override;

    // The font's handle, made on first use after a change; owned by the font.
    HFONT Handle();
    // Takes over the description of a font handle (the handle itself stays the caller's).
    void SetHandle(HFONT h);

    const AnsiString& Name() const { return FName; }
    void SetName(const AnsiString& v);
    int Height() const { return FHeight; }
    void SetHeight(int v);
    int Size() const;  // points, from Height and PixelsPerInch
    void SetSize(int points);
    TFontStyles Style() const { return FStyle; }
    void SetStyle(TFontStyles v);
    TColor Color() const { return FColor; }
    void SetColor(TColor v);
    int Charset() const { return FCharset; }
    void SetCharset(int v);
    TFontPitch Pitch() const { return FPitch; }
    void SetPitch(TFontPitch v);
    int Orientation() const { return FOrientation; }  // tenths of a degree
    void SetOrientation(int v);
    int PixelsPerInch = 96;

    bool Equals(const TFont& other) const;

private:
    void FreeHandle();
    AnsiString FName = "MS Sans Serif";
    int FHeight = -11;
    TFontStyles FStyle;
    TColor FColor = clWindowText;
    int FCharset = DEFAULT_CHARSET;
    TFontPitch FPitch = fpDefault;
    int FOrientation = 0;
    HFONT FHandle = nullptr;
};

enum TPenStyle {
    psSolid,
    psDash,
    psDot,
    psDashDot,
    psDashDotDot,
    psClear,
    psInsideFrame
};
enum TPenMode {
    pmBlack,
    pmWhite,
    pmNop,
    pmNot,
    pmCopy,
    pmNotCopy,
    pmMergePenNot,
    pmMaskPenNot,
    pmMergeNotPen,
    pmMaskNotPen,
    pmMerge,
    pmNotMerge,
    pmMask,
    pmNotMask,
    pmXor,
    pmNotXor
};

class TPen : public TGraphicsObject {
    UPD_CLASS(TPen)
public:
    ~TPen() override;
    void Assign(TPersistent* source) override;
    HPEN Handle();
    TColor Color() const { return FColor; }
    void SetColor(TColor v);
    int Width() const { return FWidth; }
    void SetWidth(int v);
    TPenStyle Style() const { return FStyle; }
    void SetStyle(TPenStyle v);
    TPenMode Mode() const { return FMode; }
    void SetMode(TPenMode v);  // applied by the canvas (SetROP2)

private:
    void FreeHandle();
    TColor FColor = clBlack;
    int FWidth = 1;
    TPenStyle FStyle = psSolid;
    TPenMode FMode = pmCopy;
    HPEN FHandle = nullptr;
};

enum TBrushStyle {
    bsSolid,
    bsClear,
    bsHorizontal,
    bsVertical,
    bsFDiagonal,
    bsBDiagonal,
    bsCross,
    bsDiagCross
};

class TBitmap;

class TBrush : public TGraphicsObject {
    UPD_CLASS(TBrush)
public:
    ~TBrush() override;
    void Assign(TPersistent* source) override;
    HBRUSH Handle();
    TColor Color() const { return FColor; }
    void SetColor(TColor v);
    TBrushStyle Style() const { return FStyle; }
    void SetStyle(TBrushStyle v);
    // A pattern brush from the bitmap (not owned; the caller keeps it alive while in use).
    TBitmap* Bitmap() const { return FBitmap; }
    void SetBitmap(TBitmap* b);

private:
    void FreeHandle();
    TColor FColor = clWhite;
    TBrushStyle FStyle = bsSolid;
    TBitmap* FBitmap = nullptr;
    HBRUSH FHandle = nullptr;
};

// ---- canvas ------------------------------------------------------------------------------------

class TGraphic;

// Drawing on a device context. The canvas does not own a DC given with SetHandle; it selects its
// font, pen and brush into it on demand and restores the DC's own objects when the handle is
// changed or released. Derived canvases (controls, bitmaps) make their DC in CreateHandle.
class TCanvas : public TPersistent {
public:
    TCanvas();
    ~TCanvas() override;
    const char* ClassName() const override { return "TCanvas"; }

    HDC Handle();  // makes the DC when there is none (CreateHandle); throws when none can be had
    void SetHandle(HDC dc);
    bool HandleAllocated() const { return FHandle != nullptr; }

    TFont* Font() const { return FFont; }
    TPen* Pen() const { return FPen; }
    TBrush* Brush() const { return FBrush; }
    void SetFont(TFont* f) { FFont->Assign(f); }
    void SetPen(TPen* p) { FPen->Assign(p); }
    void SetBrush(TBrush* b) { FBrush->Assign(b); }

    // SRCCOPY by default; used by Draw of bitmaps and CopyRect.
    DWORD CopyMode = SRCCOPY;
    TPoint PenPos();
    void SetPenPos(TPoint p) { MoveTo(p.X, p.Y); }

    void MoveTo(int x, int y);
    void LineTo(int x, int y);
    void Rectangle(int x1, int y1, int x2, int y2);
    void Rectangle(const TRect& r) { Rectangle(r.Left, r.Top, r.Right, r.Bottom); }
    void Ellipse(int x1, int y1, int x2, int y2);
    void RoundRect(int x1, int y1, int x2, int y2, int x3, int y3);
    void Polygon(const TPoint* points, int count);
    void Polyline(const TPoint* points, int count);
    void FillRect(const TRect& r);   // with the brush
    void FrameRect(const TRect& r);  // with the brush
    void DrawFocusRect(const TRect& r);
    void TextOut(int x, int y, const AnsiString& text);
    // Text clipped to r, starting at (x, y).
    void TextRect(const TRect& r, int x, int y, const AnsiString& text);
    // DrawTextA into r with the flags; returns the text height. r may be changed (DT_CALCRECT).
    int DrawText(const AnsiString& text, TRect& r, UINT flags);
    TSize TextExtent(const AnsiString& text);
    int TextWidth(const AnsiString& text) { return TextExtent(text).cx; }
    int TextHeight(const AnsiString& text) { return TextExtent(text).cy; }
    void Draw(int x, int y, TGraphic* g);
    void StretchDraw(const TRect& r, TGraphic* g);
    void CopyRect(const TRect& dest, TCanvas* src, const TRect& source);
    TColor Pixels(int x, int y);
    void SetPixel(int x, int y, TColor c);
    TRect ClipRect();
    void Refresh();  // selects default objects again (after a caller changed the DC directly)
    // No locking: every canvas belongs to the GUI thread. Kept for code that brackets drawing.
    void Lock() {}
    void Unlock() {}

    TNotifyEvent OnChange;
    TNotifyEvent OnChanging;

protected:
    virtual void CreateHandle() {}
    // Lets go of the DC: restores its original objects first.
    void ReleaseHandleObjects();
    void Changing();
    void Changed();
    HDC FHandle = nullptr;

private:
    enum {
        csHandleValid = 1,
        csFontValid = 2,
        csPenValid = 4,
        csBrushValid = 8
    };
    void RequiredState(int state);
    void SelectFont();
    void SelectPen();
    void SelectBrush();
    void ObjectChanged(TObject* sender);
    TFont* FFont;
    TPen* FPen;
    TBrush* FBrush;
    int FState = 0;
    HGDIOBJ FOldFont = nullptr;
    HGDIOBJ FOldPen = nullptr;
    HGDIOBJ FOldBrush = nullptr;
};

// ---- pictures ----------------------------------------------------------------------------------

// Base of the picture formats.
class TGraphic : public TPersistent {
public:
    const char* ClassName() const override { return "TGraphic"; }
    // A form keeps the picture as "Data = {...}": a u32 byte count and the picture as its
    // format saves it; a count of 0 empties the picture.
    static const TClassInfo& StaticClassInfo();
    const TClassInfo* ClassInfo() const override { return &StaticClassInfo(); }
    void ReadData(TStream* s);
    virtual void Draw(TCanvas* canvas, const TRect& r) = 0;
    virtual bool Empty() const = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual void SetWidth(int w) = 0;
    virtual void SetHeight(int h) = 0;
    virtual void LoadFromStream(TStream* s) = 0;
    virtual void SaveToStream(TStream* s) = 0;
    virtual void LoadFromFile(const AnsiString& name);
    virtual void SaveToFile(const AnsiString& name);
    virtual bool Transparent() const { return FTransparent; }
    virtual void SetTransparent(bool v);
    // The picture's palette (none by default); a format with one takes over the handle given.
    virtual HPALETTE Palette() const { return nullptr; }
    virtual void SetPalette(HPALETTE) {}
    // Copies the picture into a bitmap its own way (alpha, transparent colour); false when the
    // format has none, and the bitmap then draws the picture onto itself.
    virtual bool AssignToBitmap(TBitmap*) { return false; }
    // The picture from clipboard data of the format, and the data that stands for it (the
    // handle returned is the caller's). A format the class cannot take raises EInvalidGraphic.
    virtual void LoadFromClipboardFormat(UINT format, HANDLE data, HPALETTE palette);
    virtual void SaveToClipboardFormat(UINT& format, HANDLE& data, HPALETTE& palette);
    bool Modified() const { return FModified; }
    void SetModified(bool v);
    TNotifyEvent OnChange;

protected:
    virtual void Changed(TObject* sender);
    bool FTransparent = false;
    bool FModified = false;
};

using TGraphicFactory = TGraphic* (*)();

enum TPixelFormat {
    pfDevice,
    pf1bit,
    pf4bit,
    pf8bit,
    pf15bit,
    pf16bit,
    pf24bit,
    pf32bit,
    pfCustom
};
enum TTransparentMode {
    tmAuto,
    tmFixed
};

class TBitmapCanvas;

// A device-independent bitmap (DIB section). pfDevice is kept as a 32-bit DIB. Rows are
// top-down in memory: ScanLine(y) is row y, each row DWORD-aligned.
class TBitmap : public TGraphic {
public:
    TBitmap();
    ~TBitmap() override;
    const char* ClassName() const override { return "TBitmap"; }
    void Assign(TPersistent* source) override;

    void Draw(TCanvas* canvas, const TRect& r) override;
    bool Empty() const override { return FWidth == 0 || FHeight == 0; }
    int Width() const override { return FWidth; }
    int Height() const override { return FHeight; }
    void SetWidth(int w) override { SetSize(w, FHeight); }
    void SetHeight(int h) override { SetSize(FWidth, h); }
    void SetSize(int w, int h);
    TPixelFormat PixelFormat() const { return FPixelFormat; }
    void SetPixelFormat(TPixelFormat pf);
    int BitsPerPixel() const;
    // Reads a BMP file (BITMAPFILEHEADER + BITMAPINFOHEADER or later header; 1/4/8/16/24/32
    // bits, uncompressed or RLE); EInvalidGraphic for anything else.
    void LoadFromStream(TStream* s) override;
    void SaveToStream(TStream* s) override;  // BMP, bottom-up, with colour table for <= 8 bits
    // CF_BITMAP: a copy of the bitmap handle is taken or given.
    void LoadFromClipboardFormat(UINT format, HANDLE data, HPALETTE palette) override;
    void SaveToClipboardFormat(UINT& format, HANDLE& data, HPALETTE& palette) override;
    void LoadFromResourceName(HINSTANCE instance, const AnsiString& name);
    void LoadFromResourceID(HINSTANCE instance, int id);

    TCanvas* Canvas();
    HBITMAP Handle() const { return FHandle; }
    // Takes over a bitmap handle (DDB or DIB); it is copied into a DIB section and then deleted.
    void SetHandle(HBITMAP h);
    void* ScanLine(int row);
    int RowBytes() const;  // DWORD-aligned row size
    TColor TransparentColor() const;
    void SetTransparentColor(TColor c);
    TTransparentMode TransparentMode() const { return FTransparentMode; }
    void SetTransparentMode(TTransparentMode m);
    bool Monochrome() const { return FPixelFormat == pf1bit; }
    // A monochrome mask of the picture, 1 (white) where a pixel has the transparent colour,
    // made anew on each call; the bitmap owns the handle until the next call.
    HBITMAP MaskHandle();
    // For 8 bits or fewer: a palette of the colour table (owned by the bitmap until the next
    // call); none for others. SetPalette makes the palette's entries the colour table and takes
    // the handle.
    HPALETTE Palette() const override;
    void SetPalette(HPALETTE p) override;
    void FreeImage() { SetSize(0, 0); }
    HDC MemoryDC();  // the bitmap's own DC with the bitmap selected

protected:
    void Changed(TObject* sender) override;

private:
    friend class TBitmapCanvas;
    void Recreate(int w, int h, TPixelFormat pf, const void* srcBits, const BITMAPINFO* srcInfo);
    void ReleaseDC();
    int FWidth = 0;
    int FHeight = 0;
    TPixelFormat FPixelFormat = pfDevice;
    HBITMAP FHandle = nullptr;
    uint8_t* FBits = nullptr;
    HDC FDC = nullptr;
    HGDIOBJ FOldBitmap = nullptr;
    TBitmapCanvas* FCanvas = nullptr;
    TColor FTransparentColor = clDefault;
    TTransparentMode FTransparentMode = tmAuto;
    HBITMAP FMask = nullptr;
    mutable HPALETTE FPalette = nullptr;
};

// Copies src (w x h) onto r of dst, stretched, leaving out the pixels of colour `transparent`.
// msimg32's TransparentBlt when that library is there (it is looked up at run time: it may be
// missing), else the same result through a monochrome mask; `platform` false always takes the
// mask.
void DrawTransparent(HDC dst, const TRect& r, HDC src, int w, int h, COLORREF transparent,
                     bool platform = true);

class TIcon : public TGraphic {
public:
    ~TIcon() override;
    const char* ClassName() const override { return "TIcon"; }
    void Assign(TPersistent* source) override;
    void Draw(TCanvas* canvas, const TRect& r) override;
    bool Empty() const override { return FHandle == nullptr; }
    int Width() const override { return FWidth; }
    int Height() const override { return FHeight; }
    void SetWidth(int w) override { FWidth = w; }
    void SetHeight(int h) override { FHeight = h; }
    // An .ico file: the first image is taken.
    void LoadFromStream(TStream* s) override;
    void SaveToStream(TStream* s) override;  // EInvalidGraphic: not kept as file data
    HICON Handle() const { return FHandle; }
    // Takes ownership of the icon (destroyed with DestroyIcon unless shared is true, as for the
    // icons of LoadIcon).
    void SetHandle(HICON h, bool shared = false);
    HICON ReleaseHandle();

private:
    void FreeHandle();
    HICON FHandle = nullptr;
    bool FShared = false;
    int FWidth = 32;
    int FHeight = 32;
};

// Holds one picture of any registered format.
class TPicture : public TPersistent {
public:
    TPicture() = default;
    ~TPicture() override;
    const char* ClassName() const override { return "TPicture"; }
    void Assign(TPersistent* source) override;

    TGraphic* Graphic() const { return FGraphic; }
    // Copies g (through a new object of its class when its format is known, else takes it).
    void SetGraphic(TGraphic* g);
    // Takes ownership of g.
    void TakeGraphic(TGraphic* g);
    TBitmap* Bitmap();  // replaces a graphic of another kind with an empty bitmap
    TIcon* Icon();
    int Width() const { return FGraphic ? FGraphic->Width() : 0; }
    int Height() const { return FGraphic ? FGraphic->Height() : 0; }
    // By extension, through the registered formats; EInvalidGraphic "Unknown picture file
    // extension (.%s)" otherwise.
    void LoadFromFile(const AnsiString& name);
    void SaveToFile(const AnsiString& name);
    void Clear() { TakeGraphic(nullptr); }
    TNotifyEvent OnChange;

    // The format registry: extension without the dot ("bmp", "png"), description, factory.
    static void RegisterFileFormat(const AnsiString& ext, const AnsiString& description,
                                   TGraphicFactory factory);
    static void UnregisterFileFormats(TGraphicFactory factory);
    static TGraphicFactory FindFileFormat(const AnsiString& ext);

private:
    void GraphicChanged(TObject* sender);
    TGraphic* FGraphic = nullptr;
};

// The unit's initialisation: registers "bmp" and "ico" and the table classes.
void GraphicsInitialize();
void GraphicsFinalize();

// ---- small GDI owners -------------------------------------------------------------------------

// Selects an object into a DC for the scope and puts the previous one back.
class TSelectGuard {
public:
    TSelectGuard(HDC dc, HGDIOBJ obj) : FDC(dc), FOld(obj ? SelectObject(dc, obj) : nullptr) {}
    ~TSelectGuard() {
        if (FOld) SelectObject(FDC, FOld);
    }
    TSelectGuard(const TSelectGuard&) = delete;
    TSelectGuard& operator=(const TSelectGuard&) = delete;

private:
    HDC FDC;
    HGDIOBJ FOld;
};

// Saves a DC's state for the scope.
class TSaveDCGuard {
public:
    explicit TSaveDCGuard(HDC dc) : FDC(dc), FId(SaveDC(dc)) {}
    ~TSaveDCGuard() {
        if (FId) RestoreDC(FDC, FId);
    }
    TSaveDCGuard(const TSaveDCGuard&) = delete;
    TSaveDCGuard& operator=(const TSaveDCGuard&) = delete;

private:
    HDC FDC;
    int FId;
};

// Owns a GDI object (deleted on scope exit).
template <class H> class TGdiHandle {
public:
    explicit TGdiHandle(H h = nullptr) : FH(h) {}
    ~TGdiHandle() {
        if (FH) DeleteObject(FH);
    }
    TGdiHandle(const TGdiHandle&) = delete;
    TGdiHandle& operator=(const TGdiHandle&) = delete;
    H get() const { return FH; }
    H release() {
        H h = FH;
        FH = nullptr;
        return h;
    }
    void reset(H h = nullptr) {
        if (FH) DeleteObject(FH);
        FH = h;
    }
    explicit operator bool() const { return FH != nullptr; }

private:
    H FH;
};

// Narrows a DC's clipping region to a rectangle for the scope and puts the DC's own region (or
// none) back on scope exit; with no rectangle it leaves the DC alone.
class TClipGuard {
public:
    TClipGuard(HDC dc, const RECT* r) : FDC(r ? dc : nullptr) {
        if (!FDC) return;
        FOld.reset(CreateRectRgn(0, 0, 0, 0));
        FHadClip = GetClipRgn(FDC, FOld.get()) == 1;
        TGdiHandle<HRGN> clip(CreateRectRgnIndirect(r));
        ExtSelectClipRgn(FDC, clip.get(), RGN_AND);
    }
    ~TClipGuard() {
        if (FDC) SelectClipRgn(FDC, FHadClip ? FOld.get() : nullptr);
    }
    TClipGuard(const TClipGuard&) = delete;
    TClipGuard& operator=(const TClipGuard&) = delete;

private:
    HDC FDC;
    TGdiHandle<HRGN> FOld;
    bool FHadClip = false;
};

// A memory DC (deleted on scope exit).
class TMemoryDC {
public:
    explicit TMemoryDC(HDC compatible = nullptr) : FDC(CreateCompatibleDC(compatible)) {}
    ~TMemoryDC() {
        if (FDC) DeleteDC(FDC);
    }
    TMemoryDC(const TMemoryDC&) = delete;
    TMemoryDC& operator=(const TMemoryDC&) = delete;
    HDC get() const { return FDC; }

private:
    HDC FDC;
};

// The screen DC for the scope.
class TScreenDC {
public:
    TScreenDC() : FDC(GetDC(nullptr)) {}
    ~TScreenDC() {
        if (FDC) ::ReleaseDC(nullptr, FDC);
    }
    TScreenDC(const TScreenDC&) = delete;
    TScreenDC& operator=(const TScreenDC&) = delete;
    HDC get() const { return FDC; }

private:
    HDC FDC;
};
