// TZBWAux: self-extracting archives: finding and completing the stub (with its settings
// block), ConvertToSFX, and reading the settings back from an archive's stub.
#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBUTF8.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWAux.h"
#include "ZipBroker/ZBZipFile.h"
#include "ZipBroker/ZipBroker.h"
#include "base/Forms.h"
#include "base/Graphics.h"

#include <cstring>
#include <memory>

namespace {

// Builds the stub that is put in front of a zip archive to make it self-extracting, and reads the
// settings of such a stub back into the component. PrepareStub picks a stub source from a file or
// a resource, strips its version prefix, optionally exchanges its icon, appends the block made by
// StubSettings and leaves the result in FStub. ConvertToSFX and WriteEmptySFXStub both start from
// that stub, so PrepareStub has to run first in each. ReadSFXSettings goes the other way and must
// mirror the layout of StubSettings byte for byte. Failures while building are thrown as
// EZipBroker, while the reader returns negative message ids.
constexpr uint32_t MinStubVersion = 1900000;
constexpr int64_t MinStubSource = 30720;   // a usable source is larger than this
constexpr int64_t MaxStubSource = 102400;  // and smaller than this
constexpr uint32_t SettingsSig = 0x0C005A44;
// The settings block's head: signature, size, options, overwrite mode and message kind.
constexpr uint16_t SettingsHeadSize = 12;
// Checked before compression, so the plain size, the packed size and the whole block's size all
// fit the 16-bit fields that hold them.
constexpr size_t MaxTextArea = 4000;
constexpr size_t CompressFrom = 100;  // a text area up to this size is stored plain
// Shares the options word with the values in OptionBits and must stay clear of them, because it
// tells how the text area is stored and is not an option.
constexpr uint16_t CompressedBit = 0x8000;
const char* const DefaultStubResource = "VAVizUVI";
const char* const DefaultStubFile = "ZBSFX.BIN";

// Tags of the texts in the settings block's text area.
enum : uint8_t {
    // A tag must not be 0, because a zero byte where a tag is expected ends the list.
    // ReadSFXSettings sizes its array and its range check by SFXTagMessage, so a higher tag needs
    // both adjusted.
    SFXTagCaption = 1,
    SFXTagDefaultDir = 2,
    SFXTagCommandLine = 3,
    SFXTagRegFailPath = 4,
    SFXTagMessage = 5,
};

// The settings block's overwrite modes.
enum : uint16_t {
    // These numbers are stored in archives, so they must not be renumbered. The reader takes a
    // value other than the first two as confirm.
    SFXOverwriteAlways = 0,
    SFXOverwriteNever = 1,
    SFXOverwriteConfirm = 2,
};

// Option bits of the settings block, by member of TZBSFXOpt (0x0400 is never used).
const uint16_t OptionBits[] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020,
                               0x0040, 0x0080, 0x0100, 0x0200, 0x0800, 0x1000};

// A stub source: a 4-byte version, then the executable. Empty when not usable.
std::string ReadStubSource(const AnsiString& file, uint32_t& version) {
    // Stays 0 on failure, which is below MinStubVersion, so PrepareStub treats such a source as
    // unusable.
    version = 0;
    HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    LARGE_INTEGER size;
    std::string data;
    // Both limits are exclusive: a file of exactly 30720 or 102400 bytes is refused before
    // anything is allocated or read.
    if (GetFileSizeEx(h, &size) && size.QuadPart > MinStubSource && size.QuadPart < MaxStubSource) {
        data.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        // A short read counts as a failure, so a truncated executable is not passed on.
        if (!ReadFile(h, &data[0], static_cast<DWORD>(data.size()), &got, nullptr) ||
            got != data.size())
            data.clear();
    }
    CloseHandle(h);
    if (data.size() < 4) return std::string();
    version = ZBGet32(data.data());
    return data;
}

// Goes through the table instead of shifting by the member's number, because the bits have a gap:
// member 9 gives 0x0200, but member 10 gives 0x0800. The table needs one entry for each member up
// to soSuccessAllways.
uint16_t OptionsToBits(TZBSFXOpts o) {
    uint16_t bits = 0;
    for (int i = 0; i <= static_cast<int>(soSuccessAllways); ++i)
        if (o.Contains(static_cast<TZBSFXOpt>(i))) bits |= OptionBits[i];
    return bits;
}

// The inverse of OptionsToBits. Bits without an entry in the table are dropped silently.
TZBSFXOpts BitsToOptions(uint16_t bits) {
    TZBSFXOpts o;
    for (int i = 0; i <= static_cast<int>(soSuccessAllways); ++i)
        if (bits & OptionBits[i]) o.Include(static_cast<TZBSFXOpt>(i));
    return o;
}

// The icon drawn at w x h as an icon image of `bits` bits per pixel (24 or 32): its bitmap
// header, the colours bottom-up and the AND mask. Empty when it cannot be drawn.
std::string RenderIconImage(HICON icon, int w, int h, int bits) {
    // The limits also keep the size arithmetic below small. A null icon ends here too, which
    // ReplaceStubIcon relies on when it has no icon to offer.
    if (!icon || w <= 0 || h <= 0 || w > 256 || h > 256 || (bits != 24 && bits != 32))
        return std::string();
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;  // bottom-up, as icon images are stored
    bi.bmiHeader.biPlanes = 1;
    // Drawing is done at 32 bits whatever depth is asked for, so that each pixel is one uint32_t
    // and rows need no padding. The requested depth is applied when the pixels are copied out.
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return std::string();
    void* colorBits = nullptr;
    void* maskBits = nullptr;
    // Colour and mask are drawn into separate bitmaps, since the icon image stores them as
    // separate areas.
    HBITMAP color = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &colorBits, nullptr, 0);
    HBITMAP mask = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &maskBits, nullptr, 0);
    bool drawn = false;
    if (color && mask) {
        HGDIOBJ old = SelectObject(dc, color);
        drawn = DrawIconEx(dc, 0, 0, icon, w, h, 0, nullptr, DI_IMAGE);
        SelectObject(dc, mask);
        drawn = drawn && DrawIconEx(dc, 0, 0, icon, w, h, 0, nullptr, DI_MASK);
        // Puts the original bitmap back, because a bitmap still selected into a device context
        // cannot be deleted.
        SelectObject(dc, old);
        // GDI may batch its drawing, so it has to be flushed before the bitmap memory is read
        // directly.
        GdiFlush();
    }
    std::string image;
    if (drawn) {
        // Rows are padded to 4 bytes. At 17 pixels and 24 bits a row has 51 bytes of colour and
        // takes 52, and its mask row takes 4. A 32 x 32 image at 24 bits comes to 40 + (96 + 4) *
        // 32 = 3240 bytes. The zero fill also supplies the padding and the mask bits of opaque
        // pixels.
        const size_t colorRow = ((size_t(w) * bits + 31) / 32) * 4;
        const size_t maskRow = ((size_t(w) + 31) / 32) * 4;
        image.assign(sizeof(BITMAPINFOHEADER) + (colorRow + maskRow) * size_t(h), '\0');
        BITMAPINFOHEADER head = bi.bmiHeader;
        // The header of an icon image counts the colour rows and the mask rows together, which is
        // why ReplaceStubIcon halves the height it reads.
        head.biHeight = 2 * h;
        head.biBitCount = static_cast<WORD>(bits);
        std::memcpy(&image[0], &head, sizeof(head));
        uint8_t* out = reinterpret_cast<uint8_t*>(&image[sizeof(head)]);
        uint8_t* andMask = out + colorRow * size_t(h);
        const uint32_t* c = static_cast<const uint32_t*>(colorBits);
        const uint32_t* m = static_cast<const uint32_t*>(maskBits);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t px = c[size_t(y) * w + x];
                // The mask drawing leaves transparent pixels white and opaque ones black, so a
                // nonzero colour means transparent.
                const bool clear = (m[size_t(y) * w + x] & 0xFFFFFF) != 0;
                uint8_t* o = out + size_t(y) * colorRow + size_t(x) * (bits / 8);
                o[0] = static_cast<uint8_t>(px);
                o[1] = static_cast<uint8_t>(px >> 8);
                o[2] = static_cast<uint8_t>(px >> 16);
                // Alpha is either 0 or 255, taken from the mask; partial transparency of the
                // source icon is not carried over.
                if (bits == 32) o[3] = clear ? 0 : 0xFF;
                // The leftmost pixel is the highest bit of its byte: x = 10 sets 0x20 in byte 1 of
                // the row.
                if (clear)
                    andMask[size_t(y) * maskRow + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
    }
    if (color) DeleteObject(color);
    if (mask) DeleteObject(mask);
    DeleteDC(dc);
    return image;
}

// The executable part of a self-extractor (end bytes) and the settings block behind it;
// either is left empty when it cannot be read whole.
void ReadStubParts(HANDLE h, uint32_t end, std::string& exe, std::string& block) {
    // Allocates end bytes at once, so the caller has to bound end first, as ReadSFXSettings does
    // with kMaxStubBytes. Both strings are expected to come in empty.
    exe.resize(end);
    DWORD got = 0;
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != 0 ||
        !ReadFile(h, &exe[0], end, &got, nullptr) || got != end)
        exe.clear();
    uint8_t head[SettingsHeadSize];
    got = 0;
    LARGE_INTEGER at;
    at.QuadPart = end;
    // The block starts directly behind the executable, and its signature tells it from other data
    // that may follow there.
    if (SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
        ReadFile(h, head, SettingsHeadSize, &got, nullptr) && got == SettingsHeadSize &&
        ZBGet32(head) == SettingsSig) {
        // The stored size includes the 12-byte head. A smaller value is rejected, because the
        // subtraction below would go wrong; exactly 12 is a block without a text area.
        const uint16_t size = ZBGet16(head + 4);
        if (size >= SettingsHeadSize) {
            block.assign(reinterpret_cast<const char*>(head), SettingsHeadSize);
            block.resize(size);
            if (size > SettingsHeadSize &&
                (!ReadFile(h, &block[SettingsHeadSize], static_cast<DWORD>(size - SettingsHeadSize),
                           &got, nullptr) ||
                 got != static_cast<DWORD>(size - SettingsHeadSize)))
                block.clear();
        }
    }
}

}  // namespace

// Overwrites the stub's icon image in place, drawn with the dimensions and depth of the one
// already there. Nothing in the executable moves, so its offsets and resource sizes stay valid.
// FindStubIcon answers 0 or a positive message id, which is thrown.
void TZBWAux::ReplaceStubIcon(TMemoryStream* stub, TIcon* icon) {
    uint8_t* p = static_cast<uint8_t*>(stub->Memory());
    uint32_t offset = 0, size = 0;
    if (int r = FindStubIcon(p, static_cast<size_t>(stub->Size()), offset, size))
        throw EZipBroker(r, true);
    BITMAPINFOHEADER head;
    std::memcpy(&head, p + offset, sizeof(head));  // the walk found at least 40 bytes there
    const std::string image = RenderIconImage(icon ? icon->Handle() : nullptr, head.biWidth,
                                              head.biHeight / 2, head.biBitCount);
    if (image.empty()) throw EZipBroker(ZBMsg::CZ_NoIcon, true);
    // The stub keeps its size: only an image of the same bytes fits in its place.
    if (image.size() != size) throw EZipBroker(ZBMsg::CZ_NoIconFound, true);
    std::memcpy(p + offset, image.data(), size);
}

// Texts are stored as UTF-8. With FUseUTF8 set they already are in that form, and converting again
// would garble them; ReadSFXSettings makes the same distinction in reverse.
AnsiString TZBWAux::SFXText(const AnsiString& s) const { return FUseUTF8 ? s : StrToUTF8(s); }

// The settings block that follows the stub: the texts, the options and the overwrite mode.
std::string TZBWAux::StubSettings() {
    // The text area: tagged UTF-8 items, in the order the stub has always been given them.
    std::string text;
    const std::pair<uint8_t, const AnsiString*> items[] = {{SFXTagCaption, &FSFXCaption},
                                                           {SFXTagCommandLine, &FSFXCommandLine},
                                                           {SFXTagDefaultDir, &FSFXDefaultDir},
                                                           {SFXTagMessage, &FSFXMessage},
                                                           {SFXTagRegFailPath, &FSFXRegFailPath}};
    // Each item is its tag, the text and a zero byte, and one more zero ends the list. A lone
    // caption "Hi" gives the five bytes 1, 'H', 'i', 0, 0. Empty texts are left out and come back
    // as empty strings.
    for (const auto& it : items) {
        if (it.second->empty()) continue;
        text += static_cast<char>(it.first);
        text += SFXText(*it.second);
        text += '\0';
    }
    text += '\0';
    if (text.size() > MaxTextArea) throw EZipBroker(ZBMsg::SF_StringTooLong, true);
    uint16_t options = OptionsToBits(FSFXOptions);
    std::string area = text;
    if (text.size() > CompressFrom) {
        std::unique_ptr<TMemoryStream, void (*)(TMemoryStream*)> in(
            CreateObj<TMemoryStream>(), [](TMemoryStream* s) { FreeObj(s); });
        std::unique_ptr<TMemoryStream, void (*)(TMemoryStream*)> out(
            CreateObj<TMemoryStream>(), [](TMemoryStream* s) { FreeObj(s); });
        in->Write(text.data(), static_cast<int>(text.size()));
        in->SetPosition(0);
        uint32_t crc = 0;
        uint8_t method = zmDeflate;
        Deflate(out.get(), in.get(), -1, crc, method);
        const size_t packed = static_cast<size_t>(out->Size());
        // The packed form is used only if it saves space after its 8-byte head. If 300 bytes pack
        // to 181, the area takes 189 and is padded to 192, giving a block of 204 bytes. Otherwise
        // the plain text stays and the flag is not set.
        if (FSuccessCnt == 1 && method == zmDeflate && packed + 8 < text.size()) {
            TZBWriter w;
            // ReadSFXSettings expects this order: packed size at 0, plain size at 2, CRC at 4 and
            // the data from 8. The packed size is needed because the padding hides where the data
            // ends.
            w.U16(static_cast<uint16_t>(packed));
            w.U16(static_cast<uint16_t>(text.size()));
            w.U32(crc);
            w.Bytes(std::string(static_cast<const char*>(out->Memory()), packed));
            area = w.Data;
            options |= CompressedBit;
        }
        // Deflate reports through the count shared by the component's operations, so it is reset
        // here to keep this internal step out of their result.
        FSuccessCnt = 0;
    }
    while (area.size() % 4) area += '\0';
    const uint16_t overwrite = FSFXOverWriteMode == ovrAlways  ? SFXOverwriteAlways
                               : FSFXOverWriteMode == ovrNever ? SFXOverwriteNever
                                                               : SFXOverwriteConfirm;
    TZBWriter block;
    block.U32(SettingsSig);
    // The size covers the head and the padded area, so the smallest block, without any texts, is
    // 12 + 4 = 16 bytes.
    block.U16(static_cast<uint16_t>(SettingsHeadSize + area.size()));
    block.U16(options);
    block.U16(overwrite);
    block.U16(FSFXMessageKind);
    block.Bytes(area);
    return block.Data;
}

void TZBWAux::PrepareStub() {
    delete FStub;
    // Cleared at once, so that an exception further down does not leave a dangling pointer behind.
    FStub = nullptr;
    std::string source;
    uint32_t version = 0;
    const AnsiString path = FSFXPath;
    // A path of the form ">NAME<" asks for the resource NAME and skips the file search; "><" means
    // the default resource.
    const bool resourceOnly = path.size() > 1 && path.front() == '>' && path.back() == '<';
    std::string resource;
    uint32_t resVersion = 0;
    {
        AnsiString resName = resourceOnly ? path.substr(1, path.size() - 2) : AnsiString();
        if (resName.empty()) resName = DefaultStubResource;
        std::unique_ptr<TResourceStream, void (*)(TResourceStream*)> rs(
            OpenResStream(resName, MAKEINTRESOURCEA(10)), [](TResourceStream* r) { FreeObj(r); });
        // The same size limits as for a file. If the resource is absent or out of range,
        // resVersion stays 0 and it cannot be chosen below.
        if (rs && rs->Size() > MinStubSource && rs->Size() < MaxStubSource) {
            resource.assign(static_cast<const char*>(rs->Memory()),
                            static_cast<size_t>(rs->Size()));
            resVersion = ZBGet32(resource.data());
        }
    }
    if (!resourceOnly) {
        AnsiString file = path;
        // A path that is empty or names just a folder gets the default file name added.
        if (ExtractFileName(file).empty()) file += DefaultStubFile;
        const bool explicitPath =
            path.size() > 1 && (path.front() == '.' || !ExtractFilePath(path).empty());
        const AnsiString programDir = ExtractFilePath(ParamStr(0));
        if (explicitPath) {
            if (path.front() == '.') file = programDir + file;
            source = ReadStubSource(file, version);
            // A file named with its path must be used itself, so the resource is dropped and
            // cannot take its place.
            resource.clear();
        } else {
            // A bare name is looked for beside the program first, then relative to the current
            // directory.
            source = ReadStubSource(programDir + file, version);
            if (source.empty()) source = ReadStubSource(ExpandFileName(file), version);
        }
        if (!source.empty()) TraceLine("found stub: " + file + " " + VersStr(version, false));
    }
    // The file wins when it is new enough and not older than the resource; at equal versions the
    // file is kept.
    if (source.empty() || version < MinStubVersion || version < resVersion) {
        source = resVersion >= MinStubVersion ? resource : std::string();
        version = resVersion;
        if (!source.empty()) TraceLine("resource stub: " + VersStr(version, false));
    }
    if (source.empty() || version < MinStubVersion)
        throw EZipBroker(ZBMsg::SF_NoZipSFXBin,
                         AnsiString(resourceOnly ? path.substr(1, path.size() - 2)
                                                 : AnsiString(DefaultStubResource)));
    const std::string settings = StubSettings();
    std::unique_ptr<TMemoryStream, void (*)(TMemoryStream*)> stub(
        CreateObj<TMemoryStream>(), [](TMemoryStream* s) { FreeObj(s); });
    // The first 4 bytes are the version and not part of the executable, so they are skipped.
    stub->Write(source.data() + 4, static_cast<int>(source.size() - 4));
    if (FSFXIcon) ReplaceStubIcon(stub.get(), FSFXIcon);
    stub->SetPosition(stub->Size());
    stub->Write(settings.data(), static_cast<int>(settings.size()));
    // Ownership passes to FStub only when the stub is complete; an earlier exception frees the
    // partial one.
    FStub = stub.release();
}

int TZBWAux::ConvertToSFX(const AnsiString& dest) {
    TraceLine("ConvertToSFX");
    CurrentZip(true, false);
    FSpanSFX = false;
    PrepareStub();
    // Without a destination the result goes beside the archive: "a.zip" gives "a.exe".
    const AnsiString target = dest.empty() ? ChangeFileExt(FZipFileName, ".exe") : dest;
    return WriteBesideAndRename(target, TakeStub(), [&target](const AnsiString& temp) {
        throw EZipBroker(ZBMsg::CF_CopyFailed, temp, target);
    });
}

// Returns 0 on success, and also when the file cannot be opened or has no executable large enough
// to be a stub. A negative message id means that a likely stub was found but its settings or its
// icon could not be read. The owner's properties are set only after the whole text area has been
// parsed, so a damaged block leaves them unchanged.
int TZBWAux::ReadSFXSettings(const AnsiString& file) {
    HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    const uint32_t end = ExeSize(h);  // 0: not an executable of the stub's kind
    std::string block, exe;
    if (end > kMaxStubBytes) {
        CloseHandle(h);
        return -ZBMsg::DS_SFXBadRead;
    }
    if (end > MinStubSource) ReadStubParts(h, end, exe, block);
    CloseHandle(h);
    if (block.empty() || !FOwner) return end > MinStubSource ? -ZBMsg::DS_SFXBadRead : 0;
    const uint16_t options = ZBGet16(block.data() + 6);
    const uint16_t overwrite = ZBGet16(block.data() + 8);
    const uint16_t kind = ZBGet16(block.data() + 10);
    std::string text = block.substr(SettingsHeadSize);
    if (options & CompressedBit) {
        if (text.size() < 8) return -ZBMsg::DS_SFXBadRead;
        const size_t packed = ZBGet16(text.data()), plain = ZBGet16(text.data() + 2);
        const uint32_t want = ZBGet32(text.data() + 4);
        // The packed size comes from the file and is checked against the bytes present. It may be
        // smaller than the rest, because the area is padded.
        if (packed > text.size() - 8) return -ZBMsg::DS_SFXBadRead;
        std::unique_ptr<TMemoryStream, void (*)(TMemoryStream*)> in(
            CreateObj<TMemoryStream>(), [](TMemoryStream* s) { FreeObj(s); });
        std::unique_ptr<TMemoryStream, void (*)(TMemoryStream*)> out(
            CreateObj<TMemoryStream>(), [](TMemoryStream* s) { FreeObj(s); });
        in->Write(text.data() + 8, static_cast<int>(packed));
        in->SetPosition(0);
        uint32_t crc = want;
        uint8_t method = zmDeflate;
        Undeflate(out.get(), in.get(), -1, crc, method);
        // Success, length and checksum must all agree before the text is accepted.
        const bool ok =
            FSuccessCnt == 1 && static_cast<size_t>(out->Size()) == plain && crc == want;
        FSuccessCnt = 0;
        if (!ok) return -ZBMsg::DS_SFXBadRead;
        text.assign(static_cast<const char*>(out->Memory()), plain);
    }
    // Indexed by tag, so slot 0 stays unused. Tags missing from the block leave empty strings,
    // which then replace the owner's earlier values.
    AnsiString values[SFXTagMessage + 1];
    size_t pos = 0;
    while (pos < text.size() && text[pos] != '\0') {
        const uint8_t tag = static_cast<uint8_t>(text[pos++]);
        const size_t zero = text.find('\0', pos);
        if (zero == std::string::npos) return -ZBMsg::DS_SFXBadRead;
        // An unknown tag is skipped together with its text, so the items after it are still read.
        // If a tag is repeated, the last one wins.
        if (tag >= SFXTagCaption && tag <= SFXTagMessage) {
            const AnsiString v = text.substr(pos, zero - pos);
            values[tag] = FUseUTF8 ? v : UTF8ToStr(v);
        }
        pos = zero + 1;
    }
    TCustomZipBroker* c = FOwner;
    c->SetSFXCaption(values[SFXTagCaption]);
    c->SetSFXDefaultDir(values[SFXTagDefaultDir]);
    c->SetSFXCommandLine(values[SFXTagCommandLine]);
    c->SetSFXRegFailPath(values[SFXTagRegFailPath]);
    AnsiString message = values[SFXTagMessage];
    // The message kind is turned back into a prefix of the message: a kind with bit 1 set gives
    // "1|", otherwise one with bit 4 set gives "2|". Other kinds leave the message as it is.
    if (kind & MB_OKCANCEL)
        message = "1|" + message;
    else if (kind & MB_YESNO)
        message = "2|" + message;
    c->SetSFXMessage(message);
    c->SetSFXOptions(BitsToOptions(options & ~CompressedBit));
    c->SetSFXOverWriteMode(overwrite == SFXOverwriteAlways  ? ovrAlways
                           : overwrite == SFXOverwriteNever ? ovrNever
                                                            : ovrConfirm);
    // The icon last, so that a stub whose resources cannot be read still gives its settings.
    uint32_t at = 0, len = 0;
    const int r = FindStubIcon(reinterpret_cast<const uint8_t*>(exe.data()), exe.size(), at, len);
    // The old icon goes first, so a failure below does not leave an icon that belongs to another
    // stub.
    c->SetSFXIcon(nullptr);
    if (r) return -r;
    HICON icon = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(&exe[at]), len, TRUE, 0x30000, 0,
                                          0, LR_DEFAULTCOLOR);
    if (!icon) return -ZBMsg::CZ_NoIconFound;
    std::unique_ptr<TIcon, void (*)(TIcon*)> copy(CreateObj<TIcon>(), [](TIcon* i) { FreeObj(i); });
    copy->SetHandle(icon);
    c->SetSFXIcon(copy.get());
    return 0;
}

int TZBWAux::WriteEmptySFXStub(const AnsiString& fileName) {
    TraceLine("Write empty SFX stub");
    PrepareStub();
    std::unique_ptr<TMemoryStream, void (*)(TMemoryStream*)> stub(
        FStub, [](TMemoryStream* s) { FreeObj(s); });
    // The local pointer now owns the stub. Without this the next PrepareStub would delete it a
    // second time.
    FStub = nullptr;
    // An end record with its default values is put behind the settings, so the file ends as an
    // empty archive does.
    zrec::EndRecord end;
    std::string eoc;
    end.Encode(eoc);
    stub->SetPosition(stub->Size());
    stub->Write(eoc.data(), static_cast<int>(eoc.size()));
    // CREATE_NEW refuses an existing file, so the deletion after a failed write can only hit the
    // file created here.
    HANDLE h = CreateFileA(fileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -ZBMsg::DS_FileError;
    DWORD put = 0;
    const bool ok = WriteFile(h, stub->Memory(), static_cast<DWORD>(stub->Size()), &put, nullptr) &&
                    put == static_cast<DWORD>(stub->Size());
    CloseHandle(h);
    if (!ok) {
        DeleteFileA(fileName.c_str());
        return -ZBMsg::DS_WriteError;
    }
    TraceLine("finished write empty SFX stub");
    return 0;
}
