// TZBDLLOpr: adding files and streams, the stream operations and their command records.
#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBDllLoad.h"
#include "ZipBroker/ZBDllOpr.h"
#include "ZipBroker/ZBDrv.h"
#include "ZipBroker/ZBMatch.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWorkFile.h"
#include "ZipBroker/ZBZipFile.h"
#include "ZipBroker/ZipBroker.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// The engine's stream operation: the zip method it applies, plus a flag for encrypted data.
constexpr int32_t StreamOpStore = 0;
constexpr int32_t StreamOpDeflate = 8;
constexpr int32_t StreamOpEncrypted = 0x400;

// The file extensions stored without compression, by member of TZBAddStoreSuffix; assEXT
// (the caller's own list) has no text here. "wmv" and "wma" stand in this order.
const char* const StoreSuffixTexts[] = {"gif", "png",  "z",   "zip", "zoo",    "arc", "lzh",
                                        "arj", "taz",  "tgz", "lha", "rar",    "ace", "cab",
                                        "gz",  "gzip", "jar", "exe", nullptr,  "jpg", "jpeg",
                                        "7zp", "mp3",  "wmv", "wma", "dvr-ms", "avi"};

// A TDateTime as an MS-DOS date (high word) and time (low word); 0 outside 1980-2107.
uint32_t DosDateTimeOf(TDateTime t) {
    const double days = static_cast<double>(t);
    if (!(days >= 29221.0 && days < 76336.0)) return 0;  // 1980-01-01 .. 2108-12-31
    // Days from 1601-01-01 (FILETIME's epoch) to 1899-12-30 (TDateTime's).
    const double ticks = (days + 109205.0) * 864000000000.0;
    const uint64_t v = static_cast<uint64_t>(std::llround(ticks));
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v);
    ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
    WORD d = 0, tm = 0;
    if (!FileTimeToDosDateTime(&ft, &d, &tm)) return 0;
    return (static_cast<uint32_t>(d) << 16) | tm;
}

uint32_t DosNow() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    FILETIME ft;
    WORD d = 0, t = 0;
    if (!SystemTimeToFileTime(&st, &ft) || !FileTimeToDosDateTime(&ft, &d, &t)) return 0;
    return (static_cast<uint32_t>(d) << 16) | t;
}

// What stands in front of an archive's zip data: a one-part set begins with the spanning
// signature, which is the set's own and no bytes in front.
uint32_t BytesInFront(const TZBZipFile* z) {
    const uint32_t marker = z->ArchiveKind() == zakSpanned ? 4 : 0;
    return z->SFXOffset() > marker ? z->SFXOffset() - marker : 0;
}

}  // namespace

AnsiString TZBDLLOpr::StoreSuffixList() const {
    AnsiString list;
    for (int i = 0; i <= static_cast<int>(assAVI); ++i) {
        const auto m = static_cast<TZBAddStoreSuffix>(i);
        if (m == assEXT || !FAddStoreSuffixes.Contains(m)) continue;
        list += ".";
        list += StoreSuffixTexts[i];
        list += ":";
    }
    if (FAddStoreSuffixes.Contains(assEXT)) list += FExtStoreSuffix;
    return list;
}

TZBCommandRec* TZBDLLOpr::AddCommandRecord(const AnsiString& archiveName) {
    TZBCommandRec* rec = NewCommandRecord(archiveName);
    const TZBAddOpts o = FAddOptions;
    uint32_t f = ZE_OPT_BASE | ZE_OPT_ADD;
    if (o.Contains(AddArchiveOnly)) f |= ZE_OPT_ADD_ARCHIVEONLY;
    if (o.Contains(AddResetArchive)) f |= ZE_OPT_ADD_RESETARCHIVE;
    if (FHowToDelete == htdAllowUndo) f |= ZE_OPT_ADD_ALLOWUNDO;
    if (o.Contains(AddVersion)) f |= ZE_OPT_ADD_VERSION;
    if (o.Contains(AddVolume)) f |= ZE_OPT_ADD_VOLUME;
    if (!o.Contains(AddSafe)) f |= ZE_OPT_ADD_NOTSAFE;
    if (o.Contains(AddNTFS)) f |= ZE_OPT_NTFS;
    if (FWriteOptions.Contains(zwoZipTime)) f |= ZE_OPT_ADD_ZIPTIME;
    if (o.Contains(AddMove)) f |= ZE_OPT_ADD_MOVE;
    if (o.Contains(AddUpdate))
        f |= ZE_OPT_UPDATE;
    else if (o.Contains(AddFreshen))
        f |= ZE_OPT_FRESHEN;
    if (o.Contains(AddEncrypt)) f |= ZE_OPT_ADD_ENCRYPT;
    if (o.Contains(AddRecurseDirs)) f |= ZE_OPT_ADD_RECURSE;
    if (o.Contains(AddHiddenFiles)) f |= ZE_OPT_ADD_HIDDEN;
    if (o.Contains(AddNoSeparateDirs)) f |= ZE_OPT_ADD_NOSEPDIRS;
    if (!o.Contains(AddDirNames)) f |= ZE_OPT_ADD_NODIRNAMES;
    rec->OptionFlags = f;
    rec->NameEncoding =
        FEncoding == zeoOEM ? ZE_ENC_OEM : (FEncoding == zeoUTF8 ? ZE_ENC_UTF8 : ZE_ENC_AUTO);
    rec->Param2 = FEncodeAs;
    rec->Param3 = FAddCompLevel;
    rec->Param4 = o.Contains(AddFromDate) ? static_cast<int32_t>(DosDateTimeOf(FAddFrom)) : 0;
    rec->CheckWord = ZE_CHECK_WORD;
    return rec;
}

// ---- adding ----------------------------------------------------------------------------------------

void TZBDLLOpr::Add() {
    FPendingSource = nullptr;
    AddRoad();
}

void TZBDLLOpr::AddRoad() {
    FSuccessCnt = 0;
    ClearErr();
    bool loaded = false;
    TZBCommandRec* rec = nullptr;
    // A spanned archive (or one to be written spanned) is worked on as one temporary archive
    // that is written back as a set afterwards.
    TZBZipFile* current = CenDir()->CurrentOrNull();
    bool spanning = false;
    TZBSetLayout layout;
    AnsiString temp;
    auto finish = [&] {
        FreeCommandRecord(rec);
        if (loaded) {
            loaded = false;
            DllRelease(this);
        }
        FCancel = 0;
    };
    try {
        try {
            // An archive, or a part of a set, that another program holds open when it was
            // read is not written over as if it were missing.
            CheckNotInUse(current);
            if (FUnattended && FAddOptions.Contains(AddEncrypt) && FPassword.empty())
                throw EZipBroker(ZBMsg::AD_UnattPassword, true);
            PrepareSpecs();
            if (ZipFileName().empty()) throw EZipBroker(ZBMsg::GE_NoZipSpecified, true);
            if (FIncludeSpecs->Count() == 0) {
                if (!FAddOptions.Contains(AddFreshen) && !FAddOptions.Contains(AddUpdate))
                    throw EZipBroker(ZBMsg::AD_NothingToZip, true);
                FAddOptions.Exclude(AddUpdate);
                FAddOptions.Include(AddFreshen);
                FIncludeSpecs->Add("*.*");
            }
            if (CenDir()->Count() == 0 && FAddOptions.Contains(AddFreshen) &&
                !FileExists(ZipFileName()))
                throw EZipBroker(ZBMsg::AD_NothingToZip, true);
            const AnsiString folder = ExtractFilePath(ExpandFileName(ZipFileName()));
            if (!folder.empty() && !DirExists(folder)) {
                if (FWriteOptions.Contains(zwoForceDest)) ForceDirectory(folder);
                if (!DirExists(folder)) throw EZipBroker(ZBMsg::AD_NoDestDir, folder);
            }
            if (!CanWrite(ZipFileName(), false))
                throw EZipBroker(CannotWriteId(ZipFileName()), ZipFileName());
            // What is there and is no archive is refused as the engine refuses it.
            const TZBAddTarget target = AddTarget();
            if (target == zatNoArchive)
                throw EZipBroker(FileExists(ZipFileName()) && File_Size(ZipFileName()) == 0
                                     ? ZBMsg::DT_EmptyZip
                                     : ZBMsg::DT_InvalidZip,
                                 true);
            current = CenDir()->CurrentOrNull();  // read again when it had been dropped
            spanning = FWriteOptions.Contains(zwoDiskSpan) || CenDir()->TotalDisks() > 1;
            if (spanning && FUnattended && current && current->WorkDrive() &&
                current->WorkDrive()->IsFloppy())
                throw EZipBroker(ZBMsg::DS_NoUnattSpan, true);
            // A set is written without anything in front of its zip data: an archive behind
            // other bytes (a program, any prefix) is refused rather than written without them.
            if (spanning && target == zatArchive && current && !current->IsMultiDisk() &&
                current->TotalDisks() <= 1 && (BytesInFront(current) > 0 || current->Stub()))
                throw EZipBroker(ZBMsg::DS_NoDiskSpan, true);
            if (spanning) layout = EditLayout(current);
            if (DllLoad(this) <= 0) return;
            loaded = true;
            AnsiString archive = ZipFileName();
            // A new archive named ".exe" is made self-extracting from the start.
            if (!spanning && SameText(ExtractFileExt(archive), ".exe") && !FileExists(archive)) {
                const int r = WriteEmptySFXStub(archive);
                if (r != 0) throw EZipBroker(ZBMsg::AD_AutoSFXWrong, r < 0 ? -r : r);
            }
            if (spanning) {
                temp = PrepareAddTarget(target == zatArchive);
                archive = temp;
            }
            FCancel = 0;
            rec = AddCommandRecord(archive);
            FExceptionContext.clear();
            FSuccessCnt = DllExec(this, rec, &FRunning);
            if (spanning) {
                finish();
                if (FSuccessCnt > 0 && !WriteBackAfterAdd(temp, layout)) {
                    FSuccessCnt = 0;
                    // Kept only where it is the one complete copy: a set written beside
                    // the old one never touched it.
                    if (!SetWrittenBeside(ZipFileName())) temp.clear();
                }
            }
        } catch (EZipBroker& e) {
            if (!FExceptionContext.empty()) e.SetMessage(e.Message() + FExceptionContext);
            ShowExceptionError(e);
            FSuccessCnt = 0;
        } catch (const std::exception&) {
            ShowError(ZBMsg::GE_FatalDLL, true);
            FSuccessCnt = 0;
        }
    } catch (...) {
        finish();
        if (!temp.empty()) DeleteFileA(temp.c_str());
        throw;
    }
    finish();
    if (!temp.empty()) DeleteFileA(temp.c_str());
    // The archive changed on disk: its directory is read again.
    if (FSuccessCnt > 0 && !HasArchiveStub(ZipFileName()))
        List();
    else
        CenDir()->Clear();
}

AnsiString TZBDLLOpr::PrepareAddTarget(bool archive) {
    AnsiString temp = MakeTempFileName("", "");
    if (temp.empty()) throw EZipBroker(ZBMsg::DS_NoTempFile, true);
    if (FVerbosity >= zvTrace) ReportMsg(ZBMsg::GE_TempZip, {temp});
    // Every entry of the set goes into the temporary archive, whatever the options: an add
    // that saw only the new files would write the set back without its old entries.
    if (archive && CenDir()->Count() > 0) {
        AnsiString joined = temp;
        if (ReadSpan(ZipFileName(), joined, true) != 0) {
            DeleteFileA(temp.c_str());
            throw EZipBroker(FErrCode ? FErrCode : ZBMsg::DS_FileError, true);
        }
    } else {
        DeleteFileA(temp.c_str());  // the engine makes a new archive there
    }
    return temp;
}

bool TZBDLLOpr::WriteBackAfterAdd(const AnsiString& temp, const TZBSetLayout& layout) {
    const AnsiString target = ZipFileName();
    TSetEdit edit(this, layout);
    if (SameText(ExtractFileExt(target), ".exe")) {
        // A set with a detached stub: written again as such, from the joined archive.
        int r;
        try {
            SetZipFileName(temp, zfnRead);
            r = ConvertToSpanSFX(target);
        } catch (const EZipBroker& e) {
            r = -static_cast<int>(e.Ident());
        } catch (const std::bad_alloc&) {
            r = -ZBMsg::GE_NoMem;
        }
        CenDir()->SetCurrent(nullptr);
        SetZipFileName(target, zfnNameOnly);
        if (r >= 0) return true;
        ShowZipMessage(ZBMsg::DS_NoOutFile, " Error " + IntToStr(r));
        if (SetWrittenBeside(target)) return false;  // the old set stays whole
        // The set may be partly overwritten: the complete archive stays where it is.
        ShowZipMessage(ZBMsg::DS_NoOutFile, " " + temp);
        return false;
    }
    // A set keeps the naming of its parts.
    const TZBSpanOpts kept = FSpanOptions;
    if (layout.Parts > 1 && layout.Naming == zpnCompat) FSpanOptions.Include(spCompatName);
    if (layout.Parts > 1 && layout.Naming == zpnNumbered) FSpanOptions.Exclude(spCompatName);
    const int r = WriteSpan(temp, ZipFileName(), true);
    FSpanOptions = kept;
    if (r == 0) return true;
    // A set written beside the old one leaves it whole; on a floppy it may be partly
    // overwritten and the complete archive stays where it is.
    if (!SetWrittenBeside(ZipFileName())) ShowZipMessage(ZBMsg::DS_NoOutFile, " " + temp);
    return false;
}

bool TZBDLLOpr::NamesNothing(const AnsiString& specs) const {
    return zname::NamesNothing(specs, TZBLeadBytes{UseUTF8()});
}

bool TZBDLLOpr::OneStreamName(const AnsiString& name) const {
    // One stream is one entry: neither a wildcard spec nor a list, whose further names the
    // engine would take from disk.
    return !HasWild(name) && !zname::IsSpecList(name, TZBLeadBytes{UseUTF8()});
}

void TZBDLLOpr::AddStreamToFile(const AnsiString& fileName, uint32_t fileDate, uint32_t fileAttr) {
    AnsiString name = zname::TrimBlanks(fileName);
    if (name.empty() && FIncludeSpecs->Count() > 0) name = zname::TrimBlanks(FIncludeSpecs->Get(0));
    if (NamesNothing(name) || FZipStream->Size() == 0) {
        ShowError(ZBMsg::AD_NothingToZip, true);
        return;
    }
    if (!OneStreamName(name)) {
        ShowError(ZBMsg::AD_InvalidName, true);
        return;
    }
    FIncludeSpecs->Clear();
    FIncludeSpecs->Add("0:" + name);
    if (fileDate == 0) fileDate = DosNow();
    FSuccessCnt = 0;
    FPendingSource = FZipStream;
    FSourceDate = fileDate;
    FSourceAttrs = fileAttr;
    AddRoad();
    FPendingSource = nullptr;
}

void TZBDLLOpr::ExtractFileToStream(const AnsiString& fileName) {
    AnsiString name = zname::TrimBlanks(fileName);
    if (name.empty() && FIncludeSpecs->Count() > 0) name = zname::TrimBlanks(FIncludeSpecs->Get(0));
    // A name of separators alone would reach the engine as no spec at all, which takes
    // every entry, into files.
    if (NamesNothing(name)) {
        ShowError(ZBMsg::AD_NothingToZip, true);
        return;
    }
    if (!OneStreamName(name)) {
        ShowError(ZBMsg::AD_InvalidName, true);
        return;
    }
    FIncludeSpecs->Clear();
    FIncludeSpecs->Add("0:" + name);
    FSuccessCnt = 0;
    FPendingSource = FZipStream;
    FSourceDate = 0;
    FSourceAttrs = 0;
    FZipStream->SetSize(0);
    ExtractRoad();
    FPendingSource = nullptr;
}

void TZBDLLOpr::AddStreamToStream(TStream* in) {
    FSuccessCnt = 0;
    // A missing input is told as such, before its size is asked.
    if (!in) {
        ShowError(ZBMsg::DS_NoInStream, true);
        return;
    }
    if (in == FZipStream) {
        ShowError(ZBMsg::AD_InIsOutStream, true);
        return;
    }
    if (in->Size() == 0) {
        ShowError(ZBMsg::AD_NothingToZip, true);
        return;
    }
    if (FAddOptions.Contains(AddEncrypt)) {
        ShowError(ZBMsg::DS_NoEncrypt, true);
        return;
    }
    FZipStream->SetSize(0);
    uint8_t head[6] = {zmDeflate, 0, 0, 0, 0, 0};
    FZipStream->Write(head, sizeof head);
    uint32_t crc = 0;
    uint8_t method = zmDeflate;
    Deflate(FZipStream, in, -1, crc, method);
    if (FSuccessCnt == 1) {
        head[0] = method;
        std::memcpy(head + 2, &crc, 4);  // little-endian on every Windows target
        FZipStream->SetPosition(0);
        FZipStream->Write(head, sizeof head);
        FZipStream->SetPosition(0);
    } else {
        FZipStream->SetSize(0);
    }
}

void TZBDLLOpr::ExtractStreamToStream(TStream* in, uint32_t /*outSize: not needed*/) {
    FSuccessCnt = 0;
    FZipStream->SetSize(0);
    if (in == FZipStream) {
        ShowError(ZBMsg::AD_InIsOutStream, true);
        return;
    }
    if (!in || in->Size() == 0) return;
    // A packed stream is read whole, from its start.
    in->SetPosition(0);
    uint8_t head[6] = {};
    if (in->Read(head, sizeof head) != static_cast<int>(sizeof head)) {
        ShowError(ZBMsg::DS_ReadError, true);
        return;
    }
    uint32_t stored = 0;
    std::memcpy(&stored, head + 2, 4);
    uint32_t crc = stored;
    uint8_t method = head[0];
    // Only what follows the header is the packed data.
    const int64_t remain = in->Size() - in->Position();
    Undeflate(FZipStream, in, remain, crc, method);
    if (FSuccessCnt != 1) {
        FZipStream->SetSize(0);
    } else if (crc != stored) {
        FSuccessCnt = 0;
        ShowError(ZBMsg::DS_BadCRC, true);
        FZipStream->SetSize(0);
    } else {
        FZipStream->SetPosition(0);
    }
}

void TZBDLLOpr::Deflate(TStream* out, TStream* in, int64_t count, uint32_t& crc, uint8_t& method) {
    StreamRoad(true, out, in, count, crc, method);
}

void TZBDLLOpr::Undeflate(TStream* out, TStream* in, int64_t count, uint32_t& crc,
                          uint8_t& method) {
    StreamRoad(false, out, in, count, crc, method);
}

void TZBDLLOpr::StreamRoad(bool compress, TStream* out, TStream* in, int64_t count, uint32_t& crc,
                           uint8_t& method) {
    FSuccessCnt = 0;
    ClearErr();
    if (!in) {
        ShowError(ZBMsg::DS_NoInStream, true);
        return;
    }
    if (!out) {
        ShowError(ZBMsg::DS_NoOutStream, true);
        return;
    }
    if (in == FZipStream) {
        ShowError(ZBMsg::AD_InIsOutStream, true);
        return;
    }
    const bool encrypted = method == zmStoreEncrypt || method == zmDeflateEncrypt;
    if (FUnattended && encrypted && FPassword.empty()) {
        ShowError(compress ? ZBMsg::AD_UnattPassword : ZBMsg::EX_UnAttPassword, true);
        return;
    }
    if (count < 0) {
        // The whole stream, wherever it was left standing.
        in->SetPosition(0);
        count = in->Size();
    } else if (count > in->Size() - in->Position()) {
        ShowError(ZBMsg::DS_ReadError, true);
        return;
    }
    TZBStreamOpRec op;
    std::memset(&op, 0, sizeof op);
    op.Method =
        (method == zmDeflate || method == zmDeflateEncrypt) ? StreamOpDeflate : StreamOpStore;
    if (!compress && encrypted) op.Method += StreamOpEncrypted;
    op.CRC = crc;
    op.Size = count;
    op.InStream = in;
    op.OutStream = out;
    if (DllLoad(this) <= 0) {
        ShowZipFmtMessage(ZBMsg::LD_NoDll, {TVarRec(AnsiString(ZE_DLL_NAME))}, true);
        return;
    }
    TZBCommandRec* rec = nullptr;
    int r = 0;
    try {
        if (compress) {
            if (encrypted)
                FAddOptions.Include(AddEncrypt);
            else
                FAddOptions.Exclude(AddEncrypt);
            rec = AddCommandRecord("");
        } else {
            FCancel = 0;
            rec = ExtractCommandRecord("<UNDEFLATE>");
        }
        rec->StreamOp = &op;
        FExceptionContext.clear();
        r = DllExec(this, rec, &FRunning);
    } catch (EZipBroker& e) {
        FreeCommandRecord(rec);
        DllRelease(this);
        if (!FExceptionContext.empty()) e.SetMessage(e.Message() + FExceptionContext);
        ShowExceptionError(e);
        return;
    } catch (...) {
        FreeCommandRecord(rec);
        DllRelease(this);
        throw;
    }
    FreeCommandRecord(rec);
    DllRelease(this);
    if (r == 1) {
        FSuccessCnt = 1;
        method = op.Method == StreamOpDeflate ? zmDeflate : zmStore;
        crc = op.CRC;
    }
}
