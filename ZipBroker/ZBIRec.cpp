#include "ZipBroker/ZBIRec.h"

#include "ZipBroker/ZBHash.h"
#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBUTF8.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWAux.h"
#include "ZipBroker/ZBZipFile.h"

#include <cassert>
#include <utility>

namespace {

// Field widths of the central header (after nothing) and of the local header after its
// signature: a multi-volume read may continue on the next volume at a field boundary.
constexpr int kCentralWidths[18] = {4, 1, 1, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 2, 2, 4, 4};
constexpr int kLocalWidths[10] = {2, 2, 2, 2, 2, 4, 4, 4, 2, 2};
constexpr size_t kMaxExtraField = 65535;

}  // namespace

// ---- extra fields ------------------------------------------------------------------------------

int FindExtraBlock(const AnsiString& extra, uint16_t tag, int& size, int minLeft) {
    size = 0;
    size_t len = extra.size(), pos = 0;
    while (len - pos >= static_cast<size_t>(minLeft)) {
        uint16_t t = ZBGet16(extra.data() + pos), n = ZBGet16(extra.data() + pos + 2);
        if (t == tag) {
            if (pos + 4 + n > len) return 0;
            size = n + 4;
            return static_cast<int>(pos) + 1;
        }
        pos += 4 + size_t(n);
        if (pos > len) break;
    }
    return 0;
}

namespace {

// Walks the blocks; a block that runs past the end is dropped with what follows.
template <class F> AnsiString FilterExtra(const AnsiString& extra, F keep) {
    AnsiString out;
    size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        uint16_t t = ZBGet16(extra.data() + pos), n = ZBGet16(extra.data() + pos + 2);
        if (pos + 4 + n > extra.size()) break;
        if (keep(t)) out.append(extra, pos, 4 + size_t(n));
        pos += 4 + size_t(n);
    }
    return out;
}

bool InTags(uint16_t t, std::initializer_list<uint16_t> tags) {
    for (uint16_t x : tags)
        if (x == t) return true;
    return false;
}

}  // namespace

AnsiString RemoveExtraTags(const AnsiString& extra, std::initializer_list<uint16_t> tags) {
    return FilterExtra(extra, [&](uint16_t t) { return !InTags(t, tags); });
}

AnsiString KeepExtraTags(const AnsiString& extra, std::initializer_list<uint16_t> tags) {
    return FilterExtra(extra, [&](uint16_t t) { return InTags(t, tags); });
}

AnsiString ExtraBlock(uint16_t tag, const AnsiString& data) {
    TZBWriter w;
    w.U16(tag);
    w.U16(static_cast<uint16_t>(data.size()));
    w.Bytes(data);
    return w.Data;
}

// ---- TZBDirRec ---------------------------------------------------------------------------------

int TZBDirRec::SetDateTimeValue(TDateTime value) {
    // The value is local time already: straight to the DOS form.
    FILETIME ft;
    WORD d = 0, tm = 0;
    if (!DateTimeToFileTime(value, ft) || !FileTimeToDosDateTime(&ft, &d, &tm))
        return SetDateTime(0);
    return SetDateTime((uint32_t(d) << 16) | tm);
}

// ---- TZBIRec: state --------------------------------------------------------------------------

void TZBIRec::AssignFrom(const TZBIRec& o) {
    FCompressionMethod = o.FCompressionMethod;
    FCompressedSize = o.FCompressedSize;
    FCRC32 = o.FCRC32;
    FStartOnDisk = o.FStartOnDisk;
    FExtFileAttrib = o.FExtFileAttrib;
    FExtraField = o.FExtraField;
    FFlag = o.FFlag;
    FHash = o.FHash;
    FComment = o.FComment;
    FHeaderName = o.FHeaderName;
    FOrigHeaderName = o.FOrigHeaderName;
    FOrigIsHeader = o.FOrigIsHeader;
    FIntFileAttrib = o.FIntFileAttrib;
    FDateTime = o.FDateTime;
    FRelOffLocalHdr = o.FRelOffLocalHdr;
    FStatusBits = o.FStatusBits;
    FUncompressedSize = o.FUncompressedSize;
    FVersionMadeBy = o.FVersionMadeBy;
    FVersionNeeded = o.FVersionNeeded;
}

void TZBIRec::KeepOrigHeaderName() {
    if (!FOrigIsHeader) return;
    FOrigHeaderName = FHeaderName;
    FOrigIsHeader = false;
}

void TZBIRec::ClearStatusBit(uint32_t mask) {
    FStatusBits &= ~mask;
    if (mask & zsbSelected) FSelectArgs.clear();
}

void TZBIRec::ClearCachedName() {
    FFileNameCache.clear();
    FStatusBits &= ~(zsbHashed | zsbEncodingMask);
}

void TZBIRec::SetHeaderName(const AnsiString& n) {
    KeepOrigHeaderName();
    FHeaderName = n;
    ClearCachedName();
    if (IsFolder(n))
        FStatusBits |= zsbDirOnly;
    else
        FStatusBits &= ~zsbDirOnly;
}

bool TZBIRec::Select(int how) {
    bool on = how == 1 || (how != 0 && !(FStatusBits & zsbSelected));
    if (on)
        FStatusBits |= zsbSelected;
    else
        ClearStatusBit(zsbSelected);
    return on;
}

int TZBIRec::Trace(const AnsiString& text) const {
    if (FOwner) FOwner->ZipTrace(text);
    return 0;
}

AnsiString TZBIRec::ExtraData(uint16_t tag) const {
    int size;
    int pos = FindExtraBlock(FExtraField, tag, size);
    return pos ? FExtraField.substr(static_cast<size_t>(pos - 1 + 4), static_cast<size_t>(size - 4))
               : AnsiString();
}

// ---- names and comments -----------------------------------------------------------------------

namespace {

// The UTF-8 text of a 0x7075/0x6375 block, "" unless it belongs to the stored text.
AnsiString UTF8BlockText(const AnsiString& extra, uint16_t tag, const AnsiString& stored) {
    int size;
    int pos = FindExtraBlock(extra, tag, size);
    if (!pos || size < 4 + 5) return AnsiString();
    TZBReader r(extra.data() + pos - 1 + 4, static_cast<size_t>(size - 4));
    if (r.U8() != 1) return AnsiString();
    uint32_t crc = r.U32();
    AnsiString text = r.Bytes(r.Left());
    if (crc != CalcCRC32(stored.data(), static_cast<int64_t>(stored.size()), 0))
        return AnsiString();
    if (text.empty() || ValidUTF8(text, -1) < 0) return AnsiString();
    return text;
}

}  // namespace

int TZBIRec::Encoded() const {
    if (FFlag & 0x800) return zeoUTF8;
    if (!UTF8BlockText(FExtraField, ZB_TAG_UPATH, FHeaderName).empty() ||
        (!FComment.empty() && !UTF8BlockText(FExtraField, ZB_TAG_UCOMMENT, FComment).empty()))
        return zeoUPath;
    int host = FVersionMadeBy >> 8;
    if (host != 0 && host != 6 && FVersionMadeBy != 0x0B32) {
        // Unix writers store the bytes of their locale, today UTF-8, without saying so.
        if (host == 3 && ValidUTF8(FHeaderName, -1) > 0) return zeoUTF8;
        return zeoNone;
    }
    return zeoOEM;
}

int TZBIRec::NameEncoding() const {
    int cached = static_cast<int>((FStatusBits & zsbEncodingMask) >> zsbEncodingShift);
    if (!cached) {
        cached = Encoded();
        FStatusBits = (FStatusBits & ~zsbEncodingMask) | (uint32_t(cached) << zsbEncodingShift);
    }
    return cached;
}

bool TZBIRec::ShownAsStored(const AnsiString& stored) const {
    int enc = FOwner && FOwner->Encoding() != zeoAuto ? FOwner->Encoding() : NameEncoding();
    return enc != zeoUPath && !StrHasExt(stored);
}

AnsiString TZBIRec::DisplayText(const AnsiString& stored, uint16_t blockTag) const {
    return StoredText(stored, blockTag, FOwner && FOwner->UseUTF8());
}

AnsiString TZBIRec::StoredText(const AnsiString& stored, uint16_t blockTag, bool utf8) const {
    if (ShownAsStored(stored)) return stored;
    int enc = FOwner && FOwner->Encoding() != zeoAuto ? FOwner->Encoding() : NameEncoding();
    unsigned cp = FOwner ? FOwner->EncodingCP() : 0;
    AnsiString block;
    if (enc == zeoUPath) block = UTF8BlockText(FExtraField, blockTag, stored);
    AnsiString r;
    switch (enc) {
    case zeoNone:
        r = utf8 ? StrToUTFEx(stored, cp, -1) : WideToSafe(StrToWideEx(stored, cp, -1), false);
        break;
    case zeoOEM:
        r = utf8 ? StrToUTFEx(stored, CP_OEMCP, -1)
                 : WideToSafe(StrToWideEx(stored, CP_OEMCP, -1), false);
        break;
    case zeoUTF8: r = utf8 ? stored : UTF8ToSafe(stored, false); break;
    case zeoUPath:
        r = block.empty() ? AnsiString() : utf8 ? block : UTF8ToSafe(block, false);
        break;
    default: r = stored; break;
    }
    return r.empty() ? stored : r;
}

AnsiString TZBIRec::FileName() const { return CachedFileName(); }

const AnsiString& TZBIRec::HashName() const {
    if (FFileNameCache.empty() && ShownAsStored(FHeaderName)) return FHeaderName;
    return CachedFileName();
}

const AnsiString& TZBIRec::CachedFileName() const {
    if (FFileNameCache.empty() && !FHeaderName.empty())
        FFileNameCache = SetSlash(DisplayText(FHeaderName, ZB_TAG_UPATH), psdExternal);
    return FFileNameCache;
}

AnsiString TZBIRec::FileComment() const {
    if (FComment.empty()) return AnsiString();
    return DisplayText(FComment, ZB_TAG_UCOMMENT);
}

AnsiString TZBIRec::NameText() const {
    return SetSlash(StoredText(FHeaderName, ZB_TAG_UPATH, true), psdExternal);
}

AnsiString TZBIRec::CommentText() const {
    return FComment.empty() ? AnsiString() : StoredText(FComment, ZB_TAG_UCOMMENT, true);
}

AnsiString TZBIRec::ModeToText(const AnsiString& s) const {
    return FOwner && FOwner->UseUTF8() ? AsUTF8Str(s) : StrToUTF8(s);
}

AnsiString TZBIRec::TextToMode(const AnsiString& s) const {
    return FOwner && FOwner->UseUTF8() ? s : UTF8ToSafe(s, false);
}

bool TZBIRec::UnsafeName() const {
    AnsiString n = SetSlash(FileName(), psdExternal);
    if (n.empty() || n[0] == '\\' || n.find(':') != AnsiString::npos) return true;
    size_t start = 0;
    while (start <= n.size()) {
        size_t end = n.find('\\', start);
        if (end == AnsiString::npos) end = n.size();
        if (n.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    for (char c : n)
        if (static_cast<unsigned char>(c) < 32) return true;
    return false;
}

bool TZBIRec::EntryNameCheck(const AnsiString& name) const {
    size_t len = name.size();
    if (len == 0 || len >= 260) return true;
    if (name[0] == '\\' || name[0] == '.' || name[0] == ' ') return true;
    size_t partLen = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        unsigned char next = i + 1 < len ? static_cast<unsigned char>(name[i + 1]) : 0;
        if (c == '/')
            partLen = 0;
        else if (++partLen > 255)
            return true;
        if (c <= 25 || std::strchr(":<>?|*", c)) return true;
        if (c == '/') {
            if (i > 0 && name[i - 1] == ' ') return true;
            if (next == '/' || next == '.' || next == ' ') return true;
        }
        if (c == '.' && (i + 1 == len || next == '\\' || next < 32 || next >= 128)) return true;
    }
    return name[len - 1] == ' ';
}

int TZBIRec::PrepareName(const AnsiString& spec, AnsiString& name) const {
    AnsiString s = SetSlash(spec, psdExternal);
    if (s.size() >= 2 && isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':') {
        s.erase(0, s.size() > 2 && s[2] == '\\' ? 3 : 2);
    } else if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
        size_t server = s.find('\\', 2);
        size_t share = server == AnsiString::npos ? AnsiString::npos : s.find('\\', server + 1);
        if (share == AnsiString::npos) {
            Trace("Invalid filespec: " + spec);
            s.clear();
        } else {
            s.erase(0, share + 1);
        }
    }
    if (s.compare(0, 2, ".\\") == 0) s.erase(0, 2);
    if (FOwner && !FOwner->AddDirNames()) s = ExtractFileName(s);
    if (s.size() > 260) {
        AnsiString cut = s.substr(0, 260);
        Trace("Truncated " + s + " to " + cut);
        s = cut;
    }
    name = s;
    return EntryNameCheck(SetSlash(s, psdInternal)) ? -ZBMsg::AD_BadFileName : 0;
}

namespace {

AnsiString HeaderForm(const AnsiString& name) {
    AnsiString out;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 32 || std::strchr(":<>|*?'", c))
            out += "#$" + IntToHex(c, 2);
        else if (c == '\\')
            out += '/';
        else
            out += ch;
    }
    return out;
}

}  // namespace

int TZBIRec::SetNameComment(const AnsiString& name, const AnsiString& comment) {
    // What is given back as shown changes nothing: read as text, a form with escapes would
    // be a new name or comment.
    const bool sameName = SameShownName(name, FileName());
    const bool sameComment = comment == FileComment();
    if (sameName && sameComment) return 0;
    const AnsiString commentText = sameComment ? CommentText() : ModeToText(comment);
    if (sameName) return StoreNameComment(nullptr, commentText);
    const AnsiString text = ModeToText(name);
    return StoreNameComment(&text, commentText);
}

namespace {

// The text in a code page; false when the page lacks a character of it (out then holds it
// with the page's default character).
bool InPage(const WideString& w, unsigned cp, AnsiString& out) {
    return WideToAnsiExact(w, out, cp);
}

}  // namespace

int TZBIRec::StoreNameComment(const AnsiString* name, const AnsiString& comment) {
    // Only a new name can clash: an archive may hold names that differ only in case (legal
    // from other systems), and changing such an entry's comment must not find the other.
    if (FOwner && name && *name != NameText()) {
        int idx = -1;
        if (FOwner->FindNameSkipping(TextToMode(*name), idx, this)) return -ZBMsg::CD_DuplFileName;
    }
    const WideString wComment = UTF8ToWide(comment, -1);
    AnsiString oComment;
    const bool lostComment = !InPage(wComment, CP_OEMCP, oComment);
    if (lostComment) oComment = WideToSafe(wComment, true);
    const bool extComment = StrHasExt(oComment) || lostComment;
    // A name kept whose bytes read alike in every encoding (plain ASCII, no flag, no UTF-8
    // block) goes through the rules as a new one: its bytes come out the same.
    const bool keepName = !name;
    const bool neutral = keepName && !(FFlag & 0x800) && !StrHasExt(FHeaderName) &&
                         UTF8BlockText(FExtraField, ZB_TAG_UPATH, FHeaderName).empty();
    AnsiString storeName, storeComment, uName, uComment;
    uint16_t flag = FFlag & ~0x800;
    uint16_t madeBy = 30;
    int enc = zeoOEM;
    bool keepNameBlock = false;
    if (keepName && !neutral) {
        // The name keeps its bytes, flag and host, so it reads as before; the comment goes
        // in the form the entry is read in, and a UTF-8 block carries what that form lacks.
        storeName = FHeaderName;
        flag = FFlag;
        madeBy = FVersionMadeBy;
        keepNameBlock = true;
        enc = 0;  // taken from the headers again
        const int reading = NameEncoding();
        if (reading == zeoUTF8) {
            storeComment = comment;
        } else {
            const unsigned cp = reading != zeoNone ? CP_OEMCP
                                : FOwner           ? FOwner->EncodingCP()
                                                   : CP_ACP;
            const bool exact = InPage(wComment, cp, storeComment);
            if (!exact || (reading == zeoUPath && StrHasExt(storeComment))) {
                uComment = comment;
                // A comment block makes readers take the name by its block too: one that
                // is not plain ASCII gets its own.
                if (StrHasExt(FHeaderName) &&
                    UTF8BlockText(FExtraField, ZB_TAG_UPATH, FHeaderName).empty()) {
                    uName = StoredText(FHeaderName, ZB_TAG_UPATH, true);
                    keepNameBlock = false;
                }
            }
        }
    } else {
        const AnsiString hName = name ? HeaderForm(*name) : FHeaderName;
        const WideString wName = UTF8ToWide(hName, -1);
        AnsiString oName;
        const bool lostName = !InPage(wName, CP_OEMCP, oName);
        if (lostName) oName = WideToSafe(wName, true);
        storeName = oName;
        storeComment = oComment;
        // Text the OEM page cannot hold is extended too, and is stored whole in UTF-8,
        // never with a stand-in for the character it lacks.
        const bool extName = StrHasExt(oName) || lostName;
        if (extName || extComment) {
            enc = FOwner ? FOwner->EncodeAs() : zeoAuto;
            if (enc == zeoAuto)
                enc = (extName && extComment) || lostName || lostComment ? zeoUTF8 : zeoUPath;
            switch (enc) {
            case zeoUTF8:
                storeName = hName;
                storeComment = comment;
                flag |= 0x800;
                break;
            case zeoUPath:
                if (extName) uName = hName;
                if (extComment) uComment = comment;
                break;
            case zeoNone:
                storeName = WideToSafe(wName, false);
                storeComment = WideToSafe(wComment, false);
                if (StrHasExt(storeName) || StrHasExt(storeComment)) madeBy = 0x0B1E;
                break;
            default: break;
            }
        }
        // A kept name keeps its host (Unix modes ride on it) where the flag or the blocks
        // tell the comment's reading, or it reads alike anywhere.
        if (keepName && madeBy != 0x0B1E && !(enc == zeoOEM && extComment)) madeBy = FVersionMadeBy;
    }
    AnsiString extra = keepNameBlock
                           ? RemoveExtraTags(FExtraField, {ZB_TAG_UCOMMENT})
                           : RemoveExtraTags(FExtraField, {ZB_TAG_UPATH, ZB_TAG_UCOMMENT});
    auto block = [](uint16_t tag, const AnsiString& stored, const AnsiString& text) {
        TZBWriter w;
        w.U8(1);
        w.U32(CalcCRC32(stored.data(), static_cast<int64_t>(stored.size()), 0));
        w.Bytes(text);
        return ExtraBlock(tag, w.Data);
    };
    if (!uName.empty()) extra += block(ZB_TAG_UPATH, storeName, uName);
    if (!uComment.empty()) extra += block(ZB_TAG_UCOMMENT, storeComment, uComment);
    if (storeName.size() + extra.size() + storeComment.size() >= 65535)
        return -ZBMsg::CD_CEHDataSize;
    // The name index follows the entry to its new name, so a later rename sees it there.
    TZBDirHashList* index = FOwner ? FOwner->HashList() : nullptr;
    bool indexed = index && index->Remove(this);
    KeepOrigHeaderName();
    FHeaderName = storeName;
    FExtraField = extra;
    FComment = storeComment;
    FFlag = flag;
    FFileNameCache.clear();
    FStatusBits &= ~(zsbHashed | zsbEncodingMask | zsbLocalDone);
    FStatusBits |= uint32_t(enc) << zsbEncodingShift;
    if (IsFolder(FHeaderName)) FStatusBits |= zsbDirOnly;
    FVersionMadeBy = madeBy;
    UpdateVersions(false);
    MarkChanged();
    if (indexed) index->Add(this);
    return 0;
}

int TZBIRec::SetFileName(const AnsiString& name) {
    // The name as shown, given back, renames nothing (in ANSI mode it may carry escapes).
    if (SameShownName(name, FileName())) return 0;
    return SetNameText(ModeToText(name));
}

int TZBIRec::SetNameText(const AnsiString& name) {
    AnsiString stored;
    int r = PrepareName(name, stored);
    if (r < 0) return r;
    const AnsiString current = NameText();
    if (IsFolder(stored) != IsFolder(current)) return -ZBMsg::CD_NoChangeDir;
    if (stored == current) return 0;
    // The comment keeps its text, whatever form the display gives it.
    return StoreNameComment(&stored, CommentText());
}

int TZBIRec::SetFileComment(const AnsiString& text) {
    if (text == FileComment()) return 0;
    return StoreNameComment(nullptr, ModeToText(text));
}

int TZBIRec::Recode() {
    const AnsiString name = NameText();
    return StoreNameComment(&name, CommentText());
}

int TZBIRec::SetExtFileAttrib(uint32_t value) {
    if (value != FExtFileAttrib) FExtFileAttrib = value, MarkChanged();
    return 0;
}

int TZBIRec::SetDateTime(uint32_t dosDateTime) {
    if (Encrypted()) return -ZBMsg::CD_NoProtected;
    if (!DosDateTimeValid(dosDateTime)) {
        Trace("Invalid date " + FileName());
        return -ZBMsg::GE_InvalidDateTime;
    }
    if (dosDateTime != FDateTime) FDateTime = dosDateTime, MarkChanged();
    return 0;
}

int TZBIRec::SetExtraField(const AnsiString& data) {
    if (data == FExtraField) return 0;
    AnsiString kept = KeepExtraTags(FExtraField, {ZB_TAG_ZIP64, ZB_TAG_UPATH, ZB_TAG_UCOMMENT});
    AnsiString given = RemoveExtraTags(data, {ZB_TAG_ZIP64, ZB_TAG_UPATH, ZB_TAG_UCOMMENT});
    AnsiString extra = kept + given;
    if (FComment.size() + extra.size() + FileName().size() >= 65535) return -ZBMsg::CD_CEHDataSize;
    FExtraField = extra;
    FStatusBits &= ~zsbLocalDone;
    MarkChanged();
    return 0;
}

// ---- reading records -------------------------------------------------------------------------

int TZBIRec::DecodeCentral(const void* data, size_t size, TZBCentralFields& f) {
    if (size < ZB_CENTRAL_SIZE) return -ZBMsg::DS_CEHBadRead;
    zrec::CentralHeader h;
    if (!h.Decode(static_cast<const unsigned char*>(data))) return -ZBMsg::DS_CEHWrongSig;
    f.VersionMadeBy = h.madeBy;
    f.VersionNeeded = h.needed;
    f.Flag = h.flags;
    f.Method = h.method;
    f.DateTime = (uint32_t(h.dosDate) << 16) | h.dosTime;
    f.CRC32 = h.crc;
    f.CompressedSize = h.csize;
    f.UncompressedSize = h.usize;
    f.NameLen = h.nameLen;
    f.ExtraLen = h.extraLen;
    f.CommentLen = h.commentLen;
    f.StartOnDisk = h.diskStart;
    f.IntAttrib = h.intAttr;
    f.ExtAttrib = h.extAttr;
    f.RelOffLocalHdr = h.offset;
    TZBReader r(static_cast<const uint8_t*>(data) + ZB_CENTRAL_SIZE, size - ZB_CENTRAL_SIZE);
    size_t left = r.Left();
    if (left < f.NameLen) return -ZBMsg::DS_CENameLen;
    if (left < size_t(f.NameLen) + f.ExtraLen) return -ZBMsg::LI_ReadZipError;
    if (left < size_t(f.NameLen) + f.ExtraLen + f.CommentLen) return -ZBMsg::DS_CECommentLen;
    f.Name = r.Bytes(f.NameLen);
    f.Extra = r.Bytes(f.ExtraLen);
    f.Comment = r.Bytes(f.CommentLen);
    f.UsedZip64 = false;
    int bsize;
    // Writers escape a field and put it in the Zip64 block also in entries whose version
    // needed stays below 4.5 (folders, small files with -fz): an escape with a block is read
    // from the block whatever the version says.
    bool escaped = f.UncompressedSize == ZB_MAX32 || f.CompressedSize == ZB_MAX32 ||
                   f.RelOffLocalHdr == ZB_MAX32 || f.StartOnDisk == ZB_MAX16;
    int pos = escaped ? FindExtraBlock(f.Extra, ZB_TAG_ZIP64, bsize) : 0;
    if (!pos) return 0;
    TZBReader z(f.Extra.data() + pos - 1 + 4, static_cast<size_t>(bsize - 4));
    auto take64 = [&z, &f](uint64_t& v) {
        if (v != ZB_MAX32) return true;
        if (!z.Has(8)) return false;
        v = z.U64();
        f.UsedZip64 = true;
        return true;
    };
    if (!take64(f.UncompressedSize) || !take64(f.CompressedSize) || !take64(f.RelOffLocalHdr))
        return -ZBMsg::DS_Zip64FieldError;
    if (f.StartOnDisk == ZB_MAX16) {
        if (!z.Has(4)) return -ZBMsg::DS_Zip64FieldError;
        f.StartOnDisk = z.U32();
        f.UsedZip64 = true;
    }
    // Signed 64-bit in memory: larger values cannot describe a real file.
    if (f.UncompressedSize > uint64_t(INT64_MAX) || f.CompressedSize > uint64_t(INT64_MAX) ||
        f.RelOffLocalHdr > uint64_t(INT64_MAX) || f.StartOnDisk > 0xFFFF)
        return -ZBMsg::DS_Zip64FieldError;
    return f.UsedZip64 ? 1 : 0;
}

int TZBIRec::ReadCentral(TZBWorkFile* file) {
    assert(FOwner || file);
    FStatusBits = zsbReading;
    uint8_t fixed[ZB_CENTRAL_SIZE];
    if (file->ReadRecord(fixed, kCentralWidths, 17) != ZB_CENTRAL_SIZE)
        return -ZBMsg::DS_CEHBadRead;
    if (ZBGet32(fixed) != ZB_CENTRAL_SIG) return -ZBMsg::DS_CEHWrongSig;
    size_t varLen = size_t(ZBGet16(fixed + 28)) + ZBGet16(fixed + 30) + ZBGet16(fixed + 32);
    std::string rec(reinterpret_cast<const char*>(fixed), ZB_CENTRAL_SIZE);
    rec.resize(ZB_CENTRAL_SIZE + varLen);
    if (varLen) {
        int widths[3] = {ZBGet16(fixed + 28), ZBGet16(fixed + 30), ZBGet16(fixed + 32)};
        int got = file->ReadRecord(&rec[ZB_CENTRAL_SIZE], widths, 2);
        if (got < 0) return got;
        rec.resize(ZB_CENTRAL_SIZE + static_cast<size_t>(got));
    }
    TZBCentralFields f;
    int r = DecodeCentral(rec.data(), rec.size(), f);
    if (r < 0) return r;
    AssignCentral(std::move(f));
    return r;
}

void TZBIRec::AssignCentral(const TZBCentralFields& f) { AssignCentral(TZBCentralFields(f)); }

void TZBIRec::AssignCentral(TZBCentralFields&& f) {
    FVersionMadeBy = f.VersionMadeBy;
    FVersionNeeded = f.VersionNeeded;
    FFlag = f.Flag;
    FCompressionMethod = f.Method;
    FDateTime = f.DateTime;
    FCRC32 = f.CRC32;
    FCompressedSize = static_cast<int64_t>(f.CompressedSize);
    FUncompressedSize = static_cast<int64_t>(f.UncompressedSize);
    FStartOnDisk = static_cast<uint16_t>(f.StartOnDisk);
    FIntFileAttrib = f.IntAttrib;
    FExtFileAttrib = f.ExtAttrib;
    FRelOffLocalHdr = static_cast<int64_t>(f.RelOffLocalHdr);
    // Listing makes one entry per header: the decoded texts are taken, not copied.
    FExtraField = std::move(f.Extra);
    FComment = std::move(f.Comment);
    FOrigHeaderName.clear();
    FOrigIsHeader = true;
    FHeaderName = std::move(f.Name);
    FFileNameCache.clear();
    FStatusBits &= ~zsbReading;
    if (IsFolder(FHeaderName)) FStatusBits |= zsbDirOnly;
}

int TZBIRec::TakeWritten(TZBIRec& w) {
    TZBCentralFields f;
    f.VersionMadeBy = w.FVersionMadeBy;
    f.VersionNeeded = w.FVersionNeeded;
    f.Flag = w.FFlag;
    f.Method = w.FCompressionMethod;
    f.DateTime = w.FDateTime;
    f.CRC32 = w.FCRC32;
    f.CompressedSize = static_cast<uint64_t>(w.FCompressedSize);
    f.UncompressedSize = static_cast<uint64_t>(w.FUncompressedSize);
    f.RelOffLocalHdr = static_cast<uint64_t>(w.FRelOffLocalHdr);
    f.StartOnDisk = w.FStartOnDisk;
    f.IntAttrib = w.FIntFileAttrib;
    f.ExtAttrib = w.FExtFileAttrib;
    f.Name = std::move(w.FHeaderName);
    f.Extra = std::move(w.FExtraField);
    f.Comment = std::move(w.FComment);
    // CentralRecord escapes these very values into the Zip64 block.
    const bool zip64 = w.FUncompressedSize >= int64_t(ZB_MAX32) ||
                       w.FCompressedSize >= int64_t(ZB_MAX32) ||
                       w.FRelOffLocalHdr >= int64_t(ZB_MAX32) || w.FStartOnDisk == ZB_MAX16;
    w.FFileNameCache.clear();
    w.FOrigHeaderName.clear();
    w.FOrigIsHeader = true;
    AssignCentral(std::move(f));
    return zip64 ? 1 : 0;
}

bool TZBIRec::LocalAgrees(const char* raw, size_t size) const {
    zrec::LocalHeader h;
    if (size < ZB_LOCAL_SIZE || !h.Decode(reinterpret_cast<const unsigned char*>(raw)))
        return false;
    const AnsiString& name = OrigHeaderName();
    if (h.nameLen != name.size() || size < ZB_LOCAL_SIZE + size_t(h.nameLen) + h.extraLen ||
        name.compare(0, name.size(), raw + ZB_LOCAL_SIZE, h.nameLen) != 0)
        return false;
    // The bits that change how the data are read: encrypted, sizes after the data, strong
    // encryption. (The UTF-8 bit goes with the name, whose bytes are compared: an edit of the
    // entry's name or comment may set it in the record before the header is copied.)
    constexpr uint16_t kReadBits = 0x0001 | 0x0008 | 0x0040;
    if (h.method != FCompressionMethod || ((h.flags ^ FFlag) & kReadBits) != 0) return false;
    uint64_t usize = h.usize, csize = h.csize;
    if (usize == ZB_MAX32 || csize == ZB_MAX32) {
        const unsigned char* block = nullptr;
        size_t len = 0;
        const std::string extra(raw + ZB_LOCAL_SIZE + h.nameLen, h.extraLen);
        if (!zrec::FindExtra(extra, ZB_TAG_ZIP64, block, len)) return false;
        size_t at = 0;
        for (uint64_t* v : {&usize, &csize}) {
            if (*v != ZB_MAX32) continue;
            if (at + 8 > len) return false;
            *v = zrec::Get64(block + at);
            at += 8;
        }
    }
    // With the sizes after the data, the local header may leave them and the CRC at 0.
    const bool after = (h.flags & 0x0008) != 0;
    auto same = [after](uint64_t local, uint64_t central) {
        return local == central || (after && local == 0);
    };
    return same(h.crc, FCRC32) && same(usize, static_cast<uint64_t>(FUncompressedSize)) &&
           same(csize, static_cast<uint64_t>(FCompressedSize));
}

int TZBIRec::CheckLocal(std::string* raw) {
    if (!FOwner || !FOwner->IsOpen()) return -ZBMsg::DS_FileOpen;
    try {
        if (FOwner->IsMultiDisk()) FOwner->SetDiskNr(FStartOnDisk);
        std::string rec(ZB_LOCAL_SIZE, '\0');
        uint8_t* b = reinterpret_cast<uint8_t*>(&rec[0]);
        bool ok = FOwner->Seek(FRelOffLocalHdr, soBeginning) == FRelOffLocalHdr &&
                  FOwner->Read(b, 4) == 4 && ZBGet32(b) == ZB_LOCAL_SIG &&
                  FOwner->ReadRecord(b + 4, kLocalWidths, 9) == 26;
        if (ok) {
            uint16_t nameLen = ZBGet16(b + 26), extraLen = ZBGet16(b + 28);
            rec.resize(ZB_LOCAL_SIZE + size_t(nameLen) + extraLen);
            int widths[2] = {nameLen, extraLen};
            ok =
                rec.size() == ZB_LOCAL_SIZE || FOwner->ReadRecord(&rec[ZB_LOCAL_SIZE], widths, 1) ==
                                                   static_cast<int>(rec.size() - ZB_LOCAL_SIZE);
            // A header that describes other data than the entry's (another writer put it
            // there since the directory was read) is not copied under the entry's record.
            ok = ok && LocalAgrees(rec.data(), rec.size());
        }
        if (!ok) {
            Trace("local header does not agree with its entry: " + FileName());
            return -ZBMsg::DS_LOHBadRead;
        }
        if (raw) *raw = std::move(rec);
        return 0;
    } catch (const EZipBroker& e) {
        return -e.Ident();
    } catch (...) {
        return -ZBMsg::DS_UnknownError;
    }
}

// ---- writing records -------------------------------------------------------------------------

void TZBIRec::UpdateVersions(bool zip64) {
    if ((FVersionMadeBy & 0xFF) >= 46 || (FVersionNeeded & 0xFF) >= 46) return;
    uint16_t made = FVersionMadeBy & 0xFF;
    if (zip64)
        made = 45;
    else if (made == 45)
        made = 30;
    FVersionMadeBy = static_cast<uint16_t>((FVersionMadeBy & 0xFF00) | made);
    uint16_t need;
    switch (FCompressionMethod) {
    case 0: need = 10; break;
    case 9: need = 21; break;
    case 10: need = 25; break;
    case 12: need = 46; break;
    default: need = FCompressionMethod >= 1 && FCompressionMethod <= 8 ? 20 : 45; break;
    }
    if ((FFlag & 0x20) && need < 27) need = 27;
    if (zip64 && need < 45) need = 45;
    FVersionNeeded = static_cast<uint16_t>((FVersionNeeded & 0xFF00) | need);
}

void TZBIRec::BuildLocalExtra() {
    FLocalExtra.clear();
    FStatusBits &= ~zsbLocal64;
    // The versions are settled by WriteLocal: an entry whose local header is kept byte for
    // byte keeps the "version needed" that header says.
    bool zip64 = FUncompressedSize >= ZB_MAX32 || FCompressedSize >= ZB_MAX32;
    if (zip64) {
        FStatusBits |= zsbLocal64;
        TZBWriter w;
        w.U64(static_cast<uint64_t>(FUncompressedSize));
        w.U64(static_cast<uint64_t>(FCompressedSize));
        FLocalExtra = ExtraBlock(ZB_TAG_ZIP64, w.Data);
    }
    FLocalExtra += RemoveExtraTags(FExtraField, {ZB_TAG_ZIP64, ZB_TAG_NTFS, ZB_TAG_UCOMMENT});
    if (FLocalExtra.size() > kMaxExtraField) FLocalExtra.resize(0);
    FStatusBits |= zsbLocalDone;
}

int64_t TZBIRec::LocalHeaderSize() {
    if (!(FStatusBits & zsbLocalDone)) BuildLocalExtra();
    return ZB_LOCAL_SIZE + static_cast<int64_t>(FHeaderName.size() + FLocalExtra.size());
}

int TZBIRec::WriteCentral() {
    std::string rec;
    int len = CentralRecord(rec);
    if (len < 0) return len;
    int r = FOwner->WriteBlock(rec.data(), -len);
    if (r == len) {
        FStatusBits &= ~zsbChanged;
        return r;
    }
    return r < 0 ? r : -ZBMsg::DS_CEHBadWrite;
}

int TZBIRec::CentralRecord(std::string& out) {
    if (!FOwner || !FOwner->IsOpen()) return -1;
    TZBWriter z;
    auto esc64 = [&z](int64_t v) -> uint32_t {
        if (v < static_cast<int64_t>(ZB_MAX32)) return static_cast<uint32_t>(v);
        z.U64(static_cast<uint64_t>(v));
        return ZB_MAX32;
    };
    uint32_t usize = esc64(FUncompressedSize);
    uint32_t csize = esc64(FCompressedSize);
    uint32_t offset = esc64(FRelOffLocalHdr);
    if (FStartOnDisk == ZB_MAX16) z.U32(ZB_MAX16);
    bool zip64 = !z.Data.empty();
    if (!zip64) {
        FExtraField = RemoveExtraTags(FExtraField, {ZB_TAG_ZIP64});
    } else {
        FExtraField =
            ExtraBlock(ZB_TAG_ZIP64, z.Data) + RemoveExtraTags(FExtraField, {ZB_TAG_ZIP64});
    }
    // "Version needed" stands in the local header too: the central one repeats what the
    // local header says (built by WriteLocal, or kept byte for byte from the source). Zip64
    // sizes are in both headers, so 4.5 is needed in both; a Zip64 offset alone is not in the
    // local header, which WriteLocal raised already when it wrote one past 4 GiB.
    if ((FUncompressedSize >= ZB_MAX32 || FCompressedSize >= ZB_MAX32) &&
        (FVersionNeeded & 0xFF) < 45)
        UpdateVersions(true);
    if (FHeaderName.size() + FExtraField.size() + FComment.size() > 0xFFFF * 3 ||
        FExtraField.size() > 0xFFFF)
        return -ZBMsg::DS_CEHBadWrite;
    zrec::CentralHeader h;
    h.madeBy = FVersionMadeBy;
    h.needed = FVersionNeeded;
    h.flags = FFlag;
    h.method = FCompressionMethod;
    h.dosTime = static_cast<uint16_t>(FDateTime & 0xFFFF);
    h.dosDate = static_cast<uint16_t>(FDateTime >> 16);
    h.crc = FCRC32;
    h.csize = csize;
    h.usize = usize;
    h.nameLen = static_cast<uint16_t>(FHeaderName.size());
    h.extraLen = static_cast<uint16_t>(FExtraField.size());
    h.commentLen = static_cast<uint16_t>(FComment.size());
    h.diskStart = FStartOnDisk;
    h.intAttr = FIntFileAttrib;
    h.extAttr = FExtFileAttrib;
    h.offset = offset;
    // Appended in place: the directory of many small entries is gathered in one buffer.
    const size_t at = out.size();
    h.Encode(out);
    out += FHeaderName;
    out += FExtraField;
    out += FComment;
    return static_cast<int>(out.size() - at);
}

int TZBIRec::WriteLocal(uint32_t dosDateTime, uint32_t crc) {
    if (!(FStatusBits & zsbLocalDone)) BuildLocalExtra();
    // Zip64 sizes, or an entry starting past 4 GiB (a Zip64 offset in its central header):
    // the local header says 4.5 as the central one will.
    UpdateVersions(
        (FStatusBits & zsbLocal64) ||
        (FOwner && FOwner->IsOpen() && FOwner->Position() >= static_cast<int64_t>(ZB_MAX32)));
    if ((FFlag & 0x08) && !(FFlag & 0x01)) FFlag &= ~0x08;
    uint32_t csize, usize;
    if (!FLocalExtra.empty() && (FStatusBits & zsbLocal64)) {
        csize = usize = ZB_MAX32;
    } else if (!(FFlag & 0x08)) {
        csize = static_cast<uint32_t>(FCompressedSize);
        usize = static_cast<uint32_t>(FUncompressedSize);
    } else {
        csize = usize = 0;
        if ((FVersionNeeded & 0xFF) < 45) UpdateVersions(true);
    }
    zrec::LocalHeader h;
    h.needed = FVersionNeeded;
    h.flags = FFlag;
    h.method = FCompressionMethod;
    h.dosTime = static_cast<uint16_t>(dosDateTime & 0xFFFF);
    h.dosDate = static_cast<uint16_t>(dosDateTime >> 16);
    h.crc = crc;
    h.csize = csize;
    h.usize = usize;
    h.nameLen = static_cast<uint16_t>(FHeaderName.size());
    h.extraLen = static_cast<uint16_t>(FLocalExtra.size());
    TZBWriter w;
    h.Encode(w.Data);
    w.Bytes(FHeaderName);
    w.Bytes(FLocalExtra);
    int len = static_cast<int>(w.Data.size());
    int r = FOwner->WriteBlock(w.Data.data(), -len);
    if (r == len) {
        FStatusBits &= ~zsbChanged;
        return r;
    }
    return -ZBMsg::DS_LOHBadWrite;
}

int TZBIRec::WriteDataDescriptor(TZBWorkFile* output) {
    if (!(FFlag & 0x08)) return 0;
    TZBWriter w;
    w.U32(ZB_DATADESC_SIG);
    w.U32(FCRC32);
    if ((FVersionNeeded & 0xFF) < 45) {
        w.U32(static_cast<uint32_t>(FCompressedSize));
        w.U32(static_cast<uint32_t>(FUncompressedSize));
    } else {
        w.U64(static_cast<uint64_t>(FCompressedSize));
        w.U64(static_cast<uint64_t>(FUncompressedSize));
    }
    int len = static_cast<int>(w.Data.size());
    return output->WriteBlock(w.Data.data(), -len) == len ? len : -ZBMsg::DS_DataDesc;
}
