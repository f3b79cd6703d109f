// PNG pictures: the chunk classes, the reader, the picture object with its DIB and drawing
// (VisPNGImage.cpp), and the writer (VisPNGEncode.cpp).
//
// An image is the list of its chunks. The header chunk owns a DIB section that holds the decoded
// pixels (palette DIB for grey and palette images, 24-bit for colour ones) and, for images with
// an alpha channel, a separate alpha plane, so that drawing an opaque image is a plain blit.
//
// Reading trusts nothing in the file: chunk lengths are checked against the stream, every chunk
// CRC is checked (a bad critical chunk fails the load, a bad ancillary one is dropped), and
// every allocation sized by the header is bounded and checked.
#pragma once

#include "base/Graphics.h"

#include <cstdint>
#include <optional>
#include <vector>

// ---- errors ----------------------------------------------------------------------------------

UPD_DECLARE_EXCEPTION(EVisPNGError, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGUnexpectedEnd, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGNoImageData, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGOutMemory, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGHeaderNotPresent, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGInvalidNewSize, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGInvalidIHDR, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGMissingMultipleIDAT, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGZLIBError, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGInvalidPalette, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGInvalidFileHeader, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGIHDRNotFirst, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGSizeExceeds, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGUnknownCompression, Exception)
UPD_DECLARE_EXCEPTION(EVisPNGUnknownInterlace, Exception)
// A chunk whose stored CRC does not match its type and data.
UPD_DECLARE_EXCEPTION(EVisPNGCRCError, EVisPNGError)
// A file that asks for more than one of the reader's per-file limits below.
UPD_DECLARE_EXCEPTION(EVisPNGLimitExceeded, EVisPNGError)

// The texts of the errors (the class library's string resources 65280...).
namespace VisPNGText {
extern const char* const UnexpectedEnd;
extern const char* const NoImageData;
extern const char* const OutMemory;
extern const char* const HeaderNotPresent;
extern const char* const InvalidNewSize;
extern const char* const InvalidIHDR;
extern const char* const MissingMultipleIDAT;
extern const char* const ZLIBError;  // followed by the zlib result's text
extern const char* const InvalidPalette;
extern const char* const InvalidFileHeader;
extern const char* const IHDRNotFirst;
extern const char* const SizeExceeds;
extern const char* const NoSuchPaletteEntry;
extern const char* const UnknownCompression;
extern const char* const UnknownInterlace;
extern const char* const ChunksIncompatible;
extern const char* const BadCRC;         // %s: the chunk type
extern const char* const LimitExceeded;  // %u: the limit, %s: of what
}  // namespace VisPNGText

// "need dictionary (2)", "data error (-3)"... for a zlib result code.
AnsiString VisPNGZlibText(int code);

// CRC-32 of the PNG standard, continued from crc (start with 0).
uint32_t VisPNGUpdateCrc(uint32_t crc, const void* data, size_t len);

// ---- chunks ----------------------------------------------------------------------------------

class TVisPNGObject;
class TVisPNGChunk;
using TVisPNGChunkClass = TVisPNGChunk* (*)(TVisPNGObject* owner);

enum TVisPNGTransparencyMode {
    ptmNone,
    ptmBit,
    ptmPartial
};

enum TVisPNGFilter {
    pfNone,
    pfSub,
    pfUp,
    pfAverage,
    pfPaeth
};
using TVisPNGFilters = TSet<TVisPNGFilter>;

// Base of every chunk: the raw data is kept and written back unchanged.
class TVisPNGChunk : public TObject {
public:
    explicit TVisPNGChunk(TVisPNGObject* owner);
    ~TVisPNGChunk() override = default;
    const char* ClassName() const override { return "TVisPNGChunk"; }
    // The chunk type the class stands for ("" for the base class).
    virtual const char* GetName() const { return ""; }
    virtual void Assign(TVisPNGChunk* source);
    // Reads size data bytes and the CRC; a CRC mismatch raises EVisPNGCRCError. False stops
    // the reader.
    virtual bool LoadFromStream(TStream* s, const char* type, uint32_t size);
    virtual bool SaveToStream(TStream* s);

    const char* Type() const { return FType; }
    void SetType(const char* type);
    const uint8_t* Data() const { return FData.data(); }
    uint32_t DataSize() const { return static_cast<uint32_t>(FData.size()); }
    void ResizeData(uint32_t size);
    TVisPNGObject* Owner() const { return FOwner; }
    // An ancillary chunk (lower-case first letter) may be dropped when damaged.
    bool Critical() const { return (FType[0] & 0x20) == 0; }

protected:
    // Writes length, type, the data and their CRC.
    bool WriteChunk(TStream* s);
    char FType[5] = {0, 0, 0, 0, 0};
    std::vector<uint8_t> FData;
    TVisPNGObject* FOwner;
};

// The header chunk; owns the DIB the image is decoded into.
class TVisPNGChunkIHDR : public TVisPNGChunk {
public:
    explicit TVisPNGChunkIHDR(TVisPNGObject* owner) : TVisPNGChunk(owner) { SetType("IHDR"); }
    ~TVisPNGChunkIHDR() override;
    const char* ClassName() const override { return "TVisPNGChunkIHDR"; }
    const char* GetName() const override { return "IHDR"; }
    void Assign(TVisPNGChunk* source) override;
    bool LoadFromStream(TStream* s, const char* type, uint32_t size) override;
    bool SaveToStream(TStream* s) override;

    uint32_t Width = 0;
    uint32_t Height = 0;
    uint8_t BitDepth = 0;
    uint8_t ColorType = 0;
    uint8_t CompressionMethod = 0;
    uint8_t FilterMethod = 0;
    uint8_t InterlaceMethod = 0;

    // Makes the DIB, palette and alpha plane for the header fields (pixels zeroed); raises
    // EVisPNGOutMemory when they cannot be had.
    void PrepareImageData();
    void FreeImageData();
    // Rebuilds the grey palette of grey images through the owner's decode table.
    void BuildGreyPalette();
    // Copies palette entries into the DIB's colour table and palette handle.
    void SetPaletteEntries(const PALETTEENTRY* entries, int count);

    HDC DC() const { return FDC ? FDC->get() : nullptr; }
    HBITMAP DIB() const { return FDIB.get(); }
    HPALETTE Palette() const { return FPalette.get(); }
    uint8_t* Bits() const { return FBits; }
    int BitCount() const { return FInfo.H.biBitCount; }
    bool HasPalette() const { return FHasPalette; }
    int PaletteCount() const { return FPaletteCount; }  // entries the image defines
    void SetPaletteEntriesCount(int n) { FPaletteCount = n; }
    const RGBQUAD* Colors() const { return FInfo.Colors; }
    const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(&FInfo); }
    size_t RowBytes() const { return FRowBytes; }
    // Image row y (0 = top): the DIB stores rows bottom-up.
    uint8_t* Row(uint32_t y) const { return FBits + (size_t(Height) - 1 - y) * FRowBytes; }
    uint8_t* AlphaRow(uint32_t y) const {
        return FAlpha.empty() ? nullptr : const_cast<uint8_t*>(FAlpha.data()) + size_t(y) * Width;
    }
    bool HasAlphaPlane() const { return !FAlpha.empty(); }
    // Bytes of one PNG row of w pixels, and the filter distance.
    size_t PngRowBytes(uint32_t w) const;
    int FilterDistance() const;

private:
    struct TInfo {
        BITMAPINFOHEADER H;
        RGBQUAD Colors[256];
    };
    // Declared in the order they may go: the selection, the DC, then the DIB and palette.
    TGdiHandle<HBITMAP> FDIB;
    TGdiHandle<HPALETTE> FPalette;
    std::optional<TMemoryDC> FDC;
    std::optional<TSelectGuard> FSelectDIB;
    HGDIOBJ FOldPalette = nullptr;
    TInfo FInfo{};
    bool FHasPalette = false;
    int FPaletteCount = 0;
    uint8_t* FBits = nullptr;
    size_t FRowBytes = 0;
    std::vector<uint8_t> FAlpha;
};

class TVisPNGChunkIEND : public TVisPNGChunk {
public:
    explicit TVisPNGChunkIEND(TVisPNGObject* owner) : TVisPNGChunk(owner) { SetType("IEND"); }
    const char* ClassName() const override { return "TVisPNGChunkIEND"; }
    const char* GetName() const override { return "IEND"; }
};

// Image data: decodes the whole IDAT run into the header's DIB and writes it back.
class TVisPNGChunkIDAT : public TVisPNGChunk {
public:
    explicit TVisPNGChunkIDAT(TVisPNGObject* owner) : TVisPNGChunk(owner) { SetType("IDAT"); }
    const char* ClassName() const override { return "TVisPNGChunkIDAT"; }
    const char* GetName() const override { return "IDAT"; }
    bool LoadFromStream(TStream* s, const char* type, uint32_t size) override;
    bool SaveToStream(TStream* s) override;
};

class TVisPNGChunkPLTE : public TVisPNGChunk {
public:
    explicit TVisPNGChunkPLTE(TVisPNGObject* owner) : TVisPNGChunk(owner) { SetType("PLTE"); }
    const char* ClassName() const override { return "TVisPNGChunkPLTE"; }
    const char* GetName() const override { return "PLTE"; }
    void Assign(TVisPNGChunk* source) override;
    bool LoadFromStream(TStream* s, const char* type, uint32_t size) override;
    bool SaveToStream(TStream* s) override;
    int Count = 0;
};

class TVisPNGChunkgAMA : public TVisPNGChunk {
public:
    explicit TVisPNGChunkgAMA(TVisPNGObject* owner);
    const char* ClassName() const override { return "TVisPNGChunkgAMA"; }
    const char* GetName() const override { return "gAMA"; }
    void Assign(TVisPNGChunk* source) override;
    bool LoadFromStream(TStream* s, const char* type, uint32_t size) override;
    bool SaveToStream(TStream* s) override;
    uint32_t Gamma = 1;
};

class TVisPNGChunktRNS : public TVisPNGChunk {
public:
    explicit TVisPNGChunktRNS(TVisPNGObject* owner);
    const char* ClassName() const override { return "TVisPNGChunktRNS"; }
    const char* GetName() const override { return "tRNS"; }
    void Assign(TVisPNGChunk* source) override;
    bool LoadFromStream(TStream* s, const char* type, uint32_t size) override;
    bool SaveToStream(TStream* s) override;
    // Sets the data (colour key or palette alphas) and reads it as loading does.
    void SetData(const uint8_t* data, uint32_t size);
    uint8_t Alpha[256];
    bool BitTransparency = false;  // a single colour is transparent
    // The colour of the tRNS data as the DIB holds it (0x00BBGGRR), and for grey images the
    // DIB index that is transparent.
    TColor TransparentColor() const;
    int GreyKeyIndex() const;
    // The length suits the header's colour type: 2 bytes for grey, 6 for RGB, 1 to the palette
    // count for a palette image, never for types with alpha.
    bool FitsHeader() const;

private:
    void Parse();
};

class TVisPNGChunkpHYs : public TVisPNGChunk {
public:
    explicit TVisPNGChunkpHYs(TVisPNGObject* owner) : TVisPNGChunk(owner) { SetType("pHYs"); }
    const char* ClassName() const override { return "TVisPNGChunkpHYs"; }
    const char* GetName() const override { return "pHYs"; }
    void Assign(TVisPNGChunk* source) override;
    bool LoadFromStream(TStream* s, const char* type, uint32_t size) override;
    bool SaveToStream(TStream* s) override;
    uint32_t PPUnitX = 0, PPUnitY = 0;
    uint8_t Unit = 0;
};

class TVisPNGChunktIME : public TVisPNGChunk {
public:
    explicit TVisPNGChunktIME(TVisPNGObject* owner) : TVisPNGChunk(owner) { SetType("tIME"); }
    const char* ClassName() const override { return "TVisPNGChunktIME"; }
    const char* GetName() const override { return "tIME"; }
    void Assign(TVisPNGChunk* source) override;
    bool LoadFromStream(TStream* s, const char* type, uint32_t size) override;
    bool SaveToStream(TStream* s) override;
    uint16_t Year = 0;
    uint8_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

class TVisPNGChunkTEXT : public TVisPNGChunk {
public:
    explicit TVisPNGChunkTEXT(TVisPNGObject* owner) : TVisPNGChunk(owner) { SetType("tEXt"); }
    const char* ClassName() const override { return "TVisPNGChunkTEXT"; }
    const char* GetName() const override { return "tEXt"; }
    void Assign(TVisPNGChunk* source) override;
    bool LoadFromStream(TStream* s, const char* type, uint32_t size) override;
    bool SaveToStream(TStream* s) override;
    AnsiString Keyword, Text;
};

class TVisPNGChunkzTXT : public TVisPNGChunkTEXT {
public:
    explicit TVisPNGChunkzTXT(TVisPNGObject* owner) : TVisPNGChunkTEXT(owner) { SetType("zTXt"); }
    const char* ClassName() const override { return "TVisPNGChunkzTXT"; }
    const char* GetName() const override { return "zTXt"; }
    void Assign(TVisPNGChunk* source) override;
    bool LoadFromStream(TStream* s, const char* type, uint32_t size) override;
    bool SaveToStream(TStream* s) override;

private:
    bool FCut = false;  // Text was cut at the file's text limit
    uint32_t FCutCrc = 0;
};

// Per-file limits of the reader. The text all zTXt chunks of one file expand to: the chunk that
// reaches it keeps the text up to it (and is written back as it was read), later ones get none.
constexpr size_t kVisPNGMaxTextSize = 1u << 20;
// The data of all the chunks kept besides the image data, and the number of chunks kept: a
// file asking for more is refused with EVisPNGLimitExceeded.
constexpr size_t kVisPNGMaxKeptBytes = 64u << 20;
constexpr size_t kVisPNGMaxChunks = 65536;

// The chunk registry: a chunk type maps to the first registered class whose GetName equals it.
void RegisterChunk(const char* name, TVisPNGChunkClass factory);
TVisPNGChunk* CreateChunkByType(TVisPNGObject* owner, const char* type);

// ---- the picture ---------------------------------------------------------------------------

using TVisPNGList = std::vector<TVisPNGChunk*>;

class TVisPNGObject : public TGraphic {
public:
    TVisPNGObject();
    ~TVisPNGObject() override;
    const char* ClassName() const override { return "TVisPNGObject"; }
    void Assign(TPersistent* source) override;

    void Draw(TCanvas* canvas, const TRect& r) override;
    bool Empty() const override { return FChunks.empty(); }
    int Width() const override;
    int Height() const override;
    void SetWidth(int w) override;
    void SetHeight(int h) override;
    bool Transparent() const override { return TransparencyMode() != ptmNone; }
    HPALETTE Palette() const override;
    void SetPalette(HPALETTE p) override;
    bool AssignToBitmap(TBitmap* b) override;
    // Through a bitmap: loading takes no transparency; saving draws the image onto one.
    void LoadFromClipboardFormat(UINT format, HANDLE data, HPALETTE palette) override;
    void SaveToClipboardFormat(UINT& format, HANDLE& data, HPALETTE& palette) override;
    void LoadFromStream(TStream* s) override;
    void SaveToStream(TStream* s) override;
    virtual TColor GetPixel(int x, int y) const;
    virtual void SetPixel(int x, int y, TColor c);

    void Clear();
    TVisPNGChunkIHDR* Header() const;  // EVisPNGHeaderNotPresent without one
    bool HasHeader() const;
    TVisPNGTransparencyMode TransparencyMode() const;
    TColor TransparentColor() const;
    void* Scanline(int row) const;          // row 0 is the top of the image
    uint8_t* AlphaScanline(int row) const;  // nullptr without an alpha plane
    void Resize(int newWidth, int newHeight);
    TCanvas* Canvas();

    const TVisPNGList& Chunks() const { return FChunks; }
    // The first chunk of the given type, or nullptr.
    TVisPNGChunk* FindChunk(const char* type) const;

    TVisPNGFilters Filters() const { return FFilters; }
    void SetFilters(TVisPNGFilters f) { FFilters = f; }
    int CompressionLevel() const { return FCompressionLevel; }
    void SetCompressionLevel(int v) { FCompressionLevel = v < 0 ? 0 : v > 9 ? 9 : v; }
    int InterlaceMethod() const { return FInterlaceMethod; }
    void SetInterlaceMethod(int v) { FInterlaceMethod = v ? 1 : 0; }
    uint32_t MaxIdatSize() const { return FMaxIdatSize; }
    void SetMaxIdatSize(uint32_t v) { FMaxIdatSize = v < 65535 ? 65535 : v; }

    uint8_t DecodeTable[256];
    uint8_t EncodeTable[256];
    void BuildGammaTables(uint32_t gamma);

    // The canvas lets go of the header's DC (the header chunk is going away).
    void DetachCanvas();
    // Text bytes the zTXt chunks of the file being read may still expand to.
    size_t TextRoom() const { return FTextRoom; }
    void UseText(size_t n);

protected:
    void AssignTo(TPersistent* dest) override;

private:
    friend class TVisPNGChunkIDAT;
    void AssignBitmap(TBitmap* b, bool transparent, TColor transparentColor);
    void DrawBlended(TCanvas* canvas, const TRect& r);
    TVisPNGList FChunks;
    TCanvas* FCanvas = nullptr;
    TVisPNGFilters FFilters{pfSub};
    int FCompressionLevel = 7;
    int FInterlaceMethod = 0;
    uint32_t FMaxIdatSize = 65535;
    bool FIdatDone = false;  // the first IDAT run has been decoded
    size_t FTextRoom = kVisPNGMaxTextSize;
};

// The unit's start-up: the chunk classes, the "png" picture format and the shape fills' PNG.
void VisPNGImageInitialize();
void VisPNGImageFinalize();
