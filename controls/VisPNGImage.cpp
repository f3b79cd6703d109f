// PNG pictures: errors, CRC, the chunk classes and their registry, the reader's chunk loop.
// The image data is decoded in VisPNGDecode.cpp, written in VisPNGEncode.cpp; the object's
// pixels, drawing and assignment are in VisPNGObject.cpp.
#include "controls/VisPNGImage.h"

#include "controls/VisObjects.h"
#include "controls/VisPNGInternal.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace VisPNGText {
const char* const UnexpectedEnd = "This \"Portable Network Graphics\" image is invalid because the "
                                  "decoder found an unexpected end of the file.";
const char* const NoImageData = "This \"Portable Network Graphics\" image contains no data.";
const char* const OutMemory = "Some operation could not be performed because the system is out of "
                              "resources. Close some windows and try again.";
const char* const HeaderNotPresent =
    "This operation is not valid because the current image contains no valid header.";
const char* const InvalidNewSize = "The new size provided for image resizing is invalid.";
const char* const InvalidIHDR =
    "The \"Portable Network Graphics\" image could not be loaded because one of its main piece "
    "of data (ihdr) might be corrupted";
const char* const MissingMultipleIDAT =
    "This \"Portable Network Graphics\" image is invalid because it has missing image parts.";
// Ends in "Description: " because the text of VisPNGZlibText is appended to it.
const char* const ZLIBError = "Could not decompress the image because it contains invalid "
                              "compressed data.\r\n Description: ";
const char* const InvalidPalette =
    "The \"Portable Network Graphics\" image contains an invalid palette.";
const char* const InvalidFileHeader =
    "The file being readed is not a valid \"Portable Network Graphics\" image because it "
    "contains an invalid header. This file may be corruped, try obtaining it again.";
const char* const IHDRNotFirst = "This \"Portable Network Graphics\" image is not supported or it "
                                 "might be invalid.\r\n(IHDR chunk is not the first)";
const char* const SizeExceeds =
    "This \"Portable Network Graphics\" image is not supported because either it's width or "
    "height exceeds the maximum size, which is 65535 pixels length.";
const char* const NoSuchPaletteEntry = "There is no such palette entry.";
const char* const UnknownCompression =
    "This \"Portable Network Graphics\" image is encoded with an unknown compression scheme "
    "which could not be decoded.";
const char* const UnknownInterlace = "This \"Portable Network Graphics\" image uses an unknown "
                                     "interlace scheme which could not be decoded.";
const char* const ChunksIncompatible = "The chunks must be compatible to be assigned.";
const char* const BadCRC = "This \"Portable Network Graphics\" image is invalid because the "
                           "checksum of its %s chunk does not match its data.";
// The %u takes the limit and the %s the noun for what is counted, such as "chunks".
const char* const LimitExceeded = "This \"Portable Network Graphics\" image is not supported "
                                  "because it holds more than %u %s.";
}  // namespace VisPNGText

AnsiString VisPNGZlibText(int code) {
    switch (code) {
    case 2: return "need dictionary (2)";
    case 1: return "stream end (1)";
    case 0: return "(0)";
    case -1: return "file error (-1)";
    case -2: return "stream error (-2)";
    case -3: return "data error (-3)";
    case -4: return "insufficient memory (-4)";
    case -5: return "buffer error (-5)";
    case -6: return "incompatible version (-6)";
    default: return Format("(%d)", code);
    }
}

// Start with 0 and pass the result back in to continue over further data; a chunk's CRC runs over
// its type and then its data, not its length.
uint32_t VisPNGUpdateCrc(uint32_t crc, const void* data, size_t len) {
    // zlib's crc32 is the PNG standard's CRC (same polynomial, start and final complement).
    const auto* p = static_cast<const Bytef*>(data);
    // The pieces keep the length within zlib's uInt. With len 0 the loop is skipped and crc comes
    // back unchanged, even for a null pointer; crc32 itself would restart on null, spoiling the
    // CRC of chunks without data.
    while (len > 0) {
        uInt n = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
        crc = static_cast<uint32_t>(crc32(crc, p, n));
        p += n;
        len -= n;
    }
    return crc;
}

namespace vispng {

// A stream may deliver less than was asked for, so reading goes on until n bytes are there; 0 or a
// negative count means the end and throws.
void ReadExact(TStream* s, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        int32_t want = static_cast<int32_t>(std::min<size_t>(n, 1u << 30));
        int32_t got = s->Read(p, want);
        if (got <= 0) throw EVisPNGUnexpectedEnd(VisPNGText::UnexpectedEnd);
        p += got;
        n -= static_cast<size_t>(got);
    }
}

void CheckChunkLength(TStream* s, uint32_t len) {
    // The data and the CRC after it must be in the stream: a length field never drives an
    // allocation or a read past what is really there.
    int64_t left = s->Size() - s->Position();
    // The sum is made in 64 bits so that a huge length cannot wrap. A length of 13 needs 17 bytes
    // left: 13 of data and 4 of CRC. The position must therefore be just behind the chunk's type.
    if (len > kMaxChunkLength || int64_t(len) + 4 > left)
        throw EVisPNGUnexpectedEnd(VisPNGText::UnexpectedEnd);
}

// The layout is length, type, data, CRC. The length counts the data alone, while the CRC also
// covers the type.
void WriteChunk(TStream* s, const char* type, const uint8_t* data, uint32_t size) {
    uint8_t head[8];
    PutBE32(head, size);
    std::memcpy(head + 4, type, 4);
    uint32_t crc = VisPNGUpdateCrc(0, type, 4);
    crc = VisPNGUpdateCrc(crc, data, size);
    uint8_t tail[4];
    PutBE32(tail, crc);
    s->WriteBuffer(head, 8);
    if (size) s->WriteBuffer(data, static_cast<int32_t>(size));
    s->WriteBuffer(tail, 4);
}

}  // namespace vispng

using namespace vispng;

// ---- TVisPNGChunk --------------------------------------------------------------------------

TVisPNGChunk::TVisPNGChunk(TVisPNGObject* owner) : FOwner(owner) {}

// Exactly four bytes are copied, so type need not be terminated; the added 0 lets FType be used as
// a string in messages.
void TVisPNGChunk::SetType(const char* type) {
    std::memcpy(FType, type, 4);
    FType[4] = 0;
}

void TVisPNGChunk::ResizeData(uint32_t size) { FData.assign(size, 0); }

// The owner is not copied: the chunk goes on belonging to its own object.
void TVisPNGChunk::Assign(TVisPNGChunk* source) {
    SetType(source->FType);
    FData = source->FData;
}

// Expects the stream just behind the type and leaves it behind the CRC. Derived classes call this
// first and then parse FData, so they only see data whose CRC matched.
bool TVisPNGChunk::LoadFromStream(TStream* s, const char* type, uint32_t size) {
    SetType(type);
    CheckChunkLength(s, size);
    try {
        FData.resize(size);
    } catch (const std::bad_alloc&) {
        throw EVisPNGOutMemory(VisPNGText::OutMemory);
    }
    if (size) ReadExact(s, FData.data(), size);
    uint8_t c[4];
    ReadExact(s, c, 4);
    uint32_t crc = VisPNGUpdateCrc(VisPNGUpdateCrc(0, FType, 4), FData.data(), FData.size());
    // By now the whole chunk has been read, so the chunk loop can drop a damaged ancillary chunk
    // and go on at the next one.
    if (crc != GetBE32(c)) throw EVisPNGCRCError(Format(VisPNGText::BadCRC, FType));
    return true;
}

// Writes FData as it stands. Derived classes first rebuild FData from their fields, while a chunk
// of unknown type is written back byte for byte.
bool TVisPNGChunk::WriteChunk(TStream* s) {
    vispng::WriteChunk(s, FType, FData.data(), DataSize());
    return true;
}

bool TVisPNGChunk::SaveToStream(TStream* s) { return WriteChunk(s); }

// ---- PLTE ----------------------------------------------------------------------------------

void TVisPNGChunkPLTE::Assign(TVisPNGChunk* source) {
    // The class is checked before anything is copied, so a refused assignment leaves this chunk as
    // it was.
    auto* p = dynamic_cast<TVisPNGChunkPLTE*>(source);
    if (!p) throw EVisPNGError(VisPNGText::ChunksIncompatible);
    TVisPNGChunk::Assign(source);
    Count = p->Count;
}

bool TVisPNGChunkPLTE::LoadFromStream(TStream* s, const char* type, uint32_t size) {
    TVisPNGChunk::LoadFromStream(s, type, size);
    // 768 bytes make the largest palette, 256 entries of three bytes; a length that is not a
    // multiple of 3 is refused.
    if (size % 3 != 0 || size / 3 > 256) throw EVisPNGInvalidPalette(VisPNGText::InvalidPalette);
    Count = static_cast<int>(size / 3);
    TVisPNGChunkIHDR* h = FOwner->Header();
    if (!h->HasPalette()) return true;  // a suggested palette of a colour image
    PALETTEENTRY e[256]{};
    for (int i = 0; i < Count; ++i) {
        // The entries are converted with the decode table as it stands now, so a gAMA chunk has to
        // come before the palette to affect it.
        e[i].peRed = FOwner->DecodeTable[FData[i * 3]];
        e[i].peGreen = FOwner->DecodeTable[FData[i * 3 + 1]];
        e[i].peBlue = FOwner->DecodeTable[FData[i * 3 + 2]];
    }
    h->SetPaletteEntries(e, Count);
    return true;
}

bool TVisPNGChunkPLTE::SaveToStream(TStream* s) {
    TVisPNGChunkIHDR* h = FOwner->Header();
    if (!h->HasPalette()) return WriteChunk(s);  // a suggested palette, kept as read
    // Without a count from a file or an assignment, the full colour table of the DIB is written,
    // 256 entries for 8 bits per pixel.
    int n = Count ? Count : (h->HasPalette() ? 1 << h->BitCount() : 0);
    n = std::min(n, 256);
    FData.assign(static_cast<size_t>(n) * 3, 0);
    // The bytes are rebuilt from the DIB's colours, so palette changes are saved; the encode table
    // takes back the gamma correction made on loading.
    const RGBQUAD* c = h->Colors();
    for (int i = 0; i < n; ++i) {
        FData[i * 3] = FOwner->EncodeTable[c[i].rgbRed];
        FData[i * 3 + 1] = FOwner->EncodeTable[c[i].rgbGreen];
        FData[i * 3 + 2] = FOwner->EncodeTable[c[i].rgbBlue];
    }
    return WriteChunk(s);
}

// ---- gAMA ----------------------------------------------------------------------------------

TVisPNGChunkgAMA::TVisPNGChunkgAMA(TVisPNGObject* owner) : TVisPNGChunk(owner) { SetType("gAMA"); }

void TVisPNGChunkgAMA::Assign(TVisPNGChunk* source) {
    auto* g = dynamic_cast<TVisPNGChunkgAMA*>(source);
    if (!g) throw EVisPNGError(VisPNGText::ChunksIncompatible);
    TVisPNGChunk::Assign(source);
    Gamma = g->Gamma;
}

bool TVisPNGChunkgAMA::LoadFromStream(TStream* s, const char* type, uint32_t size) {
    TVisPNGChunk::LoadFromStream(s, type, size);
    // A gAMA of another size is malformed: ignored (the image keeps the identity tables).
    if (size != 4) {
        FData.assign(4, 0);
        Gamma = 0;
        return true;
    }
    // The value is the gamma times 100000, so 45455 stands for 0.45455. Zero is left out because
    // BuildGammaTables divides by it.
    Gamma = GetBE32(FData.data());
    if (Gamma) FOwner->BuildGammaTables(Gamma);
    return true;
}

bool TVisPNGChunkgAMA::SaveToStream(TStream* s) {
    FData.assign(4, 0);
    PutBE32(FData.data(), Gamma);
    return WriteChunk(s);
}

// ---- tRNS ----------------------------------------------------------------------------------

TVisPNGChunktRNS::TVisPNGChunktRNS(TVisPNGObject* owner) : TVisPNGChunk(owner) {
    SetType("tRNS");
    // Everything is opaque until a chunk says otherwise.
    std::memset(Alpha, 255, sizeof Alpha);
}

void TVisPNGChunktRNS::Assign(TVisPNGChunk* source) {
    TVisPNGChunk::Assign(source);
    if (auto* t = dynamic_cast<TVisPNGChunktRNS*>(source)) {
        std::memcpy(Alpha, t->Alpha, sizeof Alpha);
        BitTransparency = t->BitTransparency;
    }
}

// Derives Alpha and BitTransparency from FData. For colour types 0 and 2 the data is a colour key
// rather than a list of alphas, but its bytes are put into Alpha all the same, and SaveToStream
// copies them back from there.
void TVisPNGChunktRNS::Parse() {
    if (FData.size() > 256) throw EVisPNGInvalidPalette(VisPNGText::InvalidPalette);
    // A chunk may be shorter than the palette: the entries it does not reach stay opaque.
    std::memset(Alpha, 255, sizeof Alpha);
    std::memcpy(Alpha, FData.data(), FData.size());
    int ct = FOwner->Header()->ColorType;
    BitTransparency = false;
    if (ct == 0 || ct == 2) {
        BitTransparency = true;
    } else if (ct == 3) {
        // Colour-keyed only when one entry is fully transparent and all others opaque.
        int below = 0, zero = 0;
        // The alphas 255, 0, 255 give below 1 and zero 1, so the image is colour-keyed; 0, 128
        // gives below 2, and a lone 128 gives zero 0, so neither is.
        for (uint8_t a : FData) {
            below += a < 255;
            zero += a == 0;
        }
        BitTransparency = below == 1 && zero == 1;
    }
}

void TVisPNGChunktRNS::SetData(const uint8_t* data, uint32_t size) {
    FData.assign(data, data + size);
    Parse();
}

bool TVisPNGChunktRNS::LoadFromStream(TStream* s, const char* type, uint32_t size) {
    TVisPNGChunk::LoadFromStream(s, type, size);
    Parse();
    return true;
}

bool TVisPNGChunktRNS::SaveToStream(TStream* s) {
    if (FData.size() <= 256) {
        // Alpha is what counts when saving, so changes made to it reach the file; the chunk keeps
        // its length.
        std::memcpy(FData.data(), Alpha, FData.size());
        // 16-bit samples are written with the low byte 0: the key must match them.
        TVisPNGChunkIHDR* h = FOwner->Header();
        // Samples are big-endian, so the odd offsets are the low bytes: a key of 0x1234 becomes
        // 0x1200, just as a pixel of 0x1234 does after loading and saving.
        if (h->BitDepth == 16 && (h->ColorType == 0 || h->ColorType == 2))
            for (size_t i = 1; i < FData.size(); i += 2) FData[i] = 0;
    }
    return WriteChunk(s);
}

// The chunk loop drops a chunk that fails this test. A grey key is one 16-bit sample and a colour
// key three; a palette image may have up to one alpha per entry, so its palette must be known by
// then.
bool TVisPNGChunktRNS::FitsHeader() const {
    TVisPNGChunkIHDR* h = FOwner->Header();
    switch (h->ColorType) {
    case 0: return FData.size() == 2;
    case 2: return FData.size() == 6;
    case 3: return !FData.empty() && FData.size() <= size_t(h->PaletteCount());
    default: return false;  // the image has an alpha channel of its own
    }
}

// Returns the key as a DIB sample value, or -1 if there is none that a pixel could match.
int TVisPNGChunktRNS::GreyKeyIndex() const {
    TVisPNGChunkIHDR* h = FOwner->Header();
    if (h->ColorType != 0 || FData.size() < 2) return -1;
    uint32_t v = GetBE16(FData.data());
    // The DIB holds the high byte of a 16-bit sample, and low-depth samples unscaled.
    if (h->BitDepth == 16) return static_cast<int>(v >> 8);
    // At depth 4 a key of 15 is usable, while 16 cannot occur in a pixel and gives -1.
    return v < (1u << h->BitDepth) ? static_cast<int>(v) : -1;
}

// Returns 0 where no key is found, which is also the value of black, so the result alone does not
// tell whether the image has a key.
TColor TVisPNGChunktRNS::TransparentColor() const {
    TVisPNGChunkIHDR* h = FOwner->Header();
    const uint8_t* d = FData.data();
    switch (h->ColorType) {
    case 0: {
        int k = GreyKeyIndex();
        if (k < 0) return 0;
        const RGBQUAD& q = h->Colors()[k];
        return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
    }
    case 2: {
        if (FData.size() < 6) return 0;
        // Each key sample takes two bytes, high byte first. An 8-bit image has its value in the
        // low one: 0x00 0xFF means 255.
        auto dib = [&](int i) {
            return h->BitDepth == 16 ? d[i * 2] : d[i * 2 + 1];  // what the DIB holds
        };
        const uint8_t* t = FOwner->DecodeTable;
        // The pixels were gamma corrected when they were decoded, so the key needs the same table
        // to compare equal.
        return RGB(t[dib(0)], t[dib(1)], t[dib(2)]);
    }
    case 3:
        // The first fully transparent entry supplies the colour.
        for (size_t i = 0; i < FData.size(); ++i)
            if (Alpha[i] == 0) {
                const RGBQUAD& q = h->Colors()[i];
                return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
            }
        return 0;
    default: return 0;
    }
}

// ---- pHYs, tIME ------------------------------------------------------------------------------

void TVisPNGChunkpHYs::Assign(TVisPNGChunk* source) {
    // The raw data and type are taken from any chunk; the fields follow only if the source is of
    // the same class. The time and text chunks do likewise.
    TVisPNGChunk::Assign(source);
    if (auto* p = dynamic_cast<TVisPNGChunkpHYs*>(source)) {
        PPUnitX = p->PPUnitX;
        PPUnitY = p->PPUnitY;
        Unit = p->Unit;
    }
}

bool TVisPNGChunkpHYs::LoadFromStream(TStream* s, const char* type, uint32_t size) {
    TVisPNGChunk::LoadFromStream(s, type, size);
    // Data of another length is not parsed, and the fields keep the values they had.
    if (size == 9) {
        PPUnitX = GetBE32(FData.data());
        PPUnitY = GetBE32(FData.data() + 4);
        Unit = FData[8];
    }
    return true;
}

bool TVisPNGChunkpHYs::SaveToStream(TStream* s) {
    // The size is fixed at nine bytes, two 32-bit values and the unit, whatever length was read.
    FData.assign(9, 0);
    PutBE32(FData.data(), PPUnitX);
    PutBE32(FData.data() + 4, PPUnitY);
    FData[8] = Unit;
    return WriteChunk(s);
}

void TVisPNGChunktIME::Assign(TVisPNGChunk* source) {
    TVisPNGChunk::Assign(source);
    if (auto* t = dynamic_cast<TVisPNGChunktIME*>(source)) {
        Year = t->Year;
        Month = t->Month;
        Day = t->Day;
        Hour = t->Hour;
        Minute = t->Minute;
        Second = t->Second;
    }
}

bool TVisPNGChunktIME::LoadFromStream(TStream* s, const char* type, uint32_t size) {
    TVisPNGChunk::LoadFromStream(s, type, size);
    // Seven bytes: a big-endian year of two bytes, then one byte for each smaller unit.
    if (size == 7) {
        Year = static_cast<uint16_t>(GetBE16(FData.data()));
        Month = FData[2];
        Day = FData[3];
        Hour = FData[4];
        Minute = FData[5];
        Second = FData[6];
    }
    return true;
}

bool TVisPNGChunktIME::SaveToStream(TStream* s) {
    FData.assign(7, 0);
    // High byte first: the year 2024 is 0x07E8 and is written as 7, 232.
    FData[0] = static_cast<uint8_t>(Year >> 8);
    FData[1] = static_cast<uint8_t>(Year);
    FData[2] = Month;
    FData[3] = Day;
    FData[4] = Hour;
    FData[5] = Minute;
    FData[6] = Second;
    return WriteChunk(s);
}

// ---- tEXt, zTXt ------------------------------------------------------------------------------

void TVisPNGChunkTEXT::Assign(TVisPNGChunk* source) {
    TVisPNGChunk::Assign(source);
    if (auto* t = dynamic_cast<TVisPNGChunkTEXT*>(source)) {
        Keyword = t->Keyword;
        Text = t->Text;
    }
}

namespace {
// Splits "keyword\0rest": returns the offset after the 0 (or the size when there is none).
size_t SplitKeyword(const std::vector<uint8_t>& d, AnsiString& keyword) {
    // "Title", a zero and "Hi" give the keyword "Title" and the offset 6. Without a zero all of
    // the data becomes the keyword, and the returned size leaves the caller an empty rest.
    auto z = std::find(d.begin(), d.end(), uint8_t(0));
    keyword.assign(d.begin(), z);
    return z == d.end() ? d.size() : static_cast<size_t>(z - d.begin()) + 1;
}
}  // namespace

bool TVisPNGChunkTEXT::LoadFromStream(TStream* s, const char* type, uint32_t size) {
    TVisPNGChunk::LoadFromStream(s, type, size);
    // Shorter data is not split; Keyword and Text are then left alone.
    if (size >= 3) {
        size_t at = SplitKeyword(FData, Keyword);
        Text.assign(FData.begin() + static_cast<ptrdiff_t>(at), FData.end());
    }
    return true;
}

bool TVisPNGChunkTEXT::SaveToStream(TStream* s) {
    FData.assign(Keyword.begin(), Keyword.end());
    FData.push_back(0);
    FData.insert(FData.end(), Text.begin(), Text.end());
    return WriteChunk(s);
}

void TVisPNGChunkzTXT::Assign(TVisPNGChunk* source) {
    TVisPNGChunkTEXT::Assign(source);
    auto* z = dynamic_cast<TVisPNGChunkzTXT*>(source);
    // The base class has copied the raw data too, so a copy of a cut text can still write the
    // original bytes. A source of another class has no such state, and the flag is cleared.
    FCut = z && z->FCut;
    FCutCrc = z ? z->FCutCrc : 0;
}

bool TVisPNGChunkzTXT::LoadFromStream(TStream* s, const char* type, uint32_t size) {
    TVisPNGChunk::LoadFromStream(s, type, size);
    FCut = false;
    if (size < 4) return true;
    size_t at = SplitKeyword(FData, Keyword);
    Text.clear();
    // The byte after the keyword's zero names the compression method; only 0, deflate, can be
    // unpacked here.
    if (at >= FData.size() || FData[at] != 0) return true;  // unknown compression method
    // Ends the inflate state on each way out, also when appending to Text throws. Z must be
    // declared before Open, whose initialiser uses it.
    struct TInflate {
        z_stream Z{};
        bool Open = inflateInit(&Z) == Z_OK;
        ~TInflate() {
            if (Open) inflateEnd(&Z);
        }
    } zs;
    if (!zs.Open) return true;
    zs.Z.next_in = FData.data() + at + 1;
    zs.Z.avail_in = static_cast<uInt>(FData.size() - at - 1);
    char piece[256];
    int r = Z_OK;
    // Output is capped for the whole file, not per chunk: a few bytes of deflate data expand a
    // thousandfold, and a file may hold many such chunks. A text cut at the cap is written back
    // as it was read, so that saving loses nothing.
    const size_t room = FOwner->TextRoom();
    while (r == Z_OK) {
        zs.Z.next_out = reinterpret_cast<Bytef*>(piece);
        zs.Z.avail_out = sizeof piece;
        r = inflate(&zs.Z, Z_NO_FLUSH);
        size_t got = sizeof piece - zs.Z.avail_out;
        // Text never grows beyond room, so the subtraction cannot wrap. With room for 1000 bytes
        // and 768 held, a full piece of 256 exceeds the 232 left: 232 are appended and the text is
        // marked as cut.
        if (got > room - Text.size()) {
            Text.append(piece, room - Text.size());
            FCut = true;
            break;
        }
        Text.append(piece, got);
        // Stops when inflate makes no progress, which happens if the data ends before the stream
        // does; the text unpacked so far is kept.
        if (r == Z_BUF_ERROR || (r == Z_OK && got == 0)) break;
    }
    // Other errors mean corrupt data, and the partial text is discarded.
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) Text.clear();
    // The CRC lets SaveToStream find out whether a cut text has been changed since.
    if (FCut) FCutCrc = VisPNGUpdateCrc(0, Text.data(), Text.size());
    // Charges this text to the allowance that later chunks of the same file share.
    FOwner->UseText(Text.size());
    return true;
}

bool TVisPNGChunkzTXT::SaveToStream(TStream* s) {
    // A cut text that nobody changed is written from the raw data, which is still complete. Once
    // it is changed, the new text is compressed instead.
    if (FCut && VisPNGUpdateCrc(0, Text.data(), Text.size()) == FCutCrc) return WriteChunk(s);
    if (Text.empty()) Text = " ";
    // This is the worst-case size, so compress2 cannot run out of room. It replaces cap with the
    // real length, which is why only cap bytes are copied below.
    uLongf cap = compressBound(static_cast<uLong>(Text.size()));
    std::vector<uint8_t> z(cap);
    // False makes the object's SaveToStream raise an error that names the chunk.
    if (compress2(z.data(), &cap, reinterpret_cast<const Bytef*>(Text.data()),
                  static_cast<uLong>(Text.size()), FOwner->CompressionLevel()) != Z_OK)
        return false;
    FData.assign(Keyword.begin(), Keyword.end());
    // The first zero ends the keyword, the second is the compression method.
    FData.push_back(0);
    FData.push_back(0);
    FData.insert(FData.end(), z.begin(), z.begin() + static_cast<ptrdiff_t>(cap));
    return WriteChunk(s);
}

// ---- registry --------------------------------------------------------------------------------

namespace {
struct TChunkClass {
    AnsiString Name;
    TVisPNGChunkClass Factory;
};
// The list is created on first use, so registering works even during the start-up of another
// module.
std::vector<TChunkClass>& ChunkClasses() {
    static std::vector<TChunkClass> list;
    return list;
}
// Gives each class a plain function whose address can be stored as its factory.
template <class C> TVisPNGChunk* Make(TVisPNGObject* owner) { return CreateObj<C>(owner); }
TGraphic* NewPng() { return CreateObj<TVisPNGObject>(); }
TPersistent* NewPngForFill() { return CreateObj<TVisPNGObject>(); }
}  // namespace

// The lookup takes the first match, so registering a name again does not replace the earlier
// class.
void RegisterChunk(const char* name, TVisPNGChunkClass factory) {
    ChunkClasses().push_back({name, factory});
}

TVisPNGChunk* CreateChunkByType(TVisPNGObject* owner, const char* type) {
    // The four bytes are taken by length; type needs no terminator.
    AnsiString t(type, 4);
    TVisPNGChunk* c = nullptr;
    for (const TChunkClass& k : ChunkClasses())
        if (k.Name == t) {
            c = k.Factory(owner);
            break;
        }
    // Unknown types get the base class, which keeps their data so that saving writes it back.
    if (!c) c = CreateObj<TVisPNGChunk>(owner);
    c->SetType(type);
    return c;
}

void VisPNGImageInitialize() {
    // Starting from an empty list keeps a repeated call from entering the classes twice.
    ChunkClasses().clear();
    RegisterChunk("IEND", &Make<TVisPNGChunkIEND>);
    RegisterChunk("IHDR", &Make<TVisPNGChunkIHDR>);
    RegisterChunk("IDAT", &Make<TVisPNGChunkIDAT>);
    RegisterChunk("PLTE", &Make<TVisPNGChunkPLTE>);
    RegisterChunk("gAMA", &Make<TVisPNGChunkgAMA>);
    RegisterChunk("tRNS", &Make<TVisPNGChunktRNS>);
    RegisterChunk("pHYs", &Make<TVisPNGChunkpHYs>);
    RegisterChunk("tIME", &Make<TVisPNGChunktIME>);
    RegisterChunk("tEXt", &Make<TVisPNGChunkTEXT>);
    RegisterChunk("zTXt", &Make<TVisPNGChunkzTXT>);
    TPicture::RegisterFileFormat("PNG", "Portable Network Graphics (Vis)", &NewPng);
    VisRegisterPngFactory(&NewPngForFill);
}

// Withdraws the factories before emptying the list. After that each chunk created is a plain
// TVisPNGChunk until the classes are registered again.
void VisPNGImageFinalize() {
    VisRegisterPngFactory(nullptr);
    TPicture::UnregisterFileFormats(&NewPng);
    ChunkClasses().clear();
}

// ---- the reader's chunk loop -----------------------------------------------------------------

void TVisPNGObject::LoadFromStream(TStream* s) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    TLoadBudget budget;  // the image is charged to the read under way (a form's, a list's)
    // The list must be empty here: the loop tells by it whether the chunk at hand is the first.
    Clear();
    uint8_t sig[8];
    if (s->Read(sig, 8) != 8 || std::memcmp(sig, kSignature, 8) != 0)
        throw EVisPNGInvalidFileHeader(VisPNGText::InvalidFileHeader);
    FChunks.reserve(10);
    bool sawIdat = false;
    size_t kept = 0;
    for (;;) {
        uint8_t head[8];
        if (s->Read(head, 4) != 4) throw EVisPNGUnexpectedEnd(VisPNGText::UnexpectedEnd);
        ReadExact(s, head + 4, 4);
        uint32_t len = GetBE32(head);
        char type[5] = {char(head[4]), char(head[5]), char(head[6]), char(head[7]), 0};
        CheckChunkLength(s, len);
        bool isHeader = std::memcmp(type, "IHDR", 4) == 0;
        // The other chunks ask for the header while they load, so it has to come first, and it may
        // come only once.
        if (FChunks.empty() && !isHeader) throw EVisPNGIHDRNotFirst(VisPNGText::IHDRNotFirst);
        if (isHeader && !FChunks.empty()) throw EVisPNGInvalidIHDR(VisPNGText::InvalidIHDR);
        bool isIdat = std::memcmp(type, "IDAT", 4) == 0;
        // A palette is not allowed in a grey image: it would recolour the greys.
        bool greyPalette = std::memcmp(type, "PLTE", 4) == 0 && HasHeader() &&
                           (Header()->ColorType == 0 || Header()->ColorType == 4);
        // Skipped chunks are passed over with their CRC, unread. One IDAT object consumes the
        // whole run of consecutive IDAT chunks, so one that turns up after FIdatDone is set is
        // surplus.
        if (std::memcmp(type, "cHRM", 4) == 0 || (isIdat && FIdatDone) || greyPalette) {
            s->Seek(int64_t(len) + 4, soCurrent);
            continue;
        }
        sawIdat = sawIdat || isIdat;
        // Checked before the chunk's data is read: the image data is decoded, not kept.
        if (!isIdat && len > kVisPNGMaxKeptBytes - kept)
            throw EVisPNGLimitExceeded(Format(VisPNGText::LimitExceeded,
                                              static_cast<unsigned>(kVisPNGMaxKeptBytes),
                                              "bytes of chunk data"));
        if (FChunks.size() >= kVisPNGMaxChunks)
            throw EVisPNGLimitExceeded(Format(VisPNGText::LimitExceeded,
                                              static_cast<unsigned>(kVisPNGMaxChunks), "chunks"));
        // The limit was tested first, so kept never exceeds it and the unsigned subtraction in
        // that test cannot wrap.
        if (!isIdat) kept += len;
        TVisPNGChunk* c = CreateChunkByType(this, type);
        // The chunk is listed before it loads, so an exception passing out of the loop does not
        // lose the pointer.
        FChunks.push_back(c);
        bool go = true;
        try {
            go = c->LoadFromStream(s, type, len);
        } catch (const EVisPNGCRCError&) {
            // A damaged ancillary chunk is dropped, as the standard allows; a critical one
            // would give wrong pixels.
            if (c->Critical()) throw;
            // The chunk at hand is the last in the list. Its length stays counted in kept, so
            // dropped chunks also use up the allowance.
            FChunks.pop_back();
            FreeObj(c);
            continue;
        }
        // A transparency chunk of the wrong length for the colour type is ignored: it would key
        // out a colour the file never named.
        if (auto* t = dynamic_cast<TVisPNGChunktRNS*>(c); t && !t->FitsHeader()) {
            FChunks.pop_back();
            FreeObj(c);
            continue;
        }
        // Reading stops behind IEND; whatever follows stays in the stream.
        if (!go || std::memcmp(type, "IEND", 4) == 0) break;
    }
    FChunks.shrink_to_fit();
    if (!sawIdat) throw EVisPNGNoImageData(VisPNGText::NoImageData);
    Changed(this);
}

void TVisPNGObject::SaveToStream(TStream* s) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Header();  // raises without one: no file without a header is written
    s->WriteBuffer(kSignature, 8);
    // Chunks are written in list order, which after loading is the order of the file, so the
    // header comes first.
    for (TVisPNGChunk* c : FChunks)
        if (!c->SaveToStream(s))
            throw EVisPNGError(Format("Could not write the %s chunk", c->Type()));
}

// The room stops at 0 instead of wrapping: with 100 bytes left, using 300 leaves none.
void TVisPNGObject::UseText(size_t n) { FTextRoom -= std::min(n, FTextRoom); }

// Fills the table applied when pixels are read and its inverse for writing. The gamma must not be
// 0.
void TVisPNGObject::BuildGammaTables(uint32_t gamma) {
    // A gamma of 45455 gives an exponent of about 1 and leaves values as they are; 100000 gives
    // about 0.4545, which turns 128 into 186.
    double e = 1.0 / (gamma / 100000.0 * 2.2);
    for (int i = 0; i < 256; ++i) {
        double v = i == 0 ? 0.0 : std::pow(i / 255.0, e);
        DecodeTable[i] = static_cast<uint8_t>(std::lround(std::min(255.0, 255.0 * v)));
    }
    // The inverse starts as the identity, because some values are not produced by the decode table
    // and would otherwise have no entry.
    for (int i = 0; i < 256; ++i) EncodeTable[i] = static_cast<uint8_t>(i);
    // Where several values decode to the same one, the highest wins: with a gamma of 100000 both
    // 127 and 128 become 186, which is written back as 128.
    for (int i = 0; i < 256; ++i) EncodeTable[DecodeTable[i]] = static_cast<uint8_t>(i);
}
