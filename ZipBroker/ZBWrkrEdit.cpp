// Edits that change entries without the engine: changing entry details and renaming, and
// copying entries between two archives. Both write through the shared edit steps of
// ZBWrkr.cpp (ZipForEdit, Rewrite, Reload); every new archive is written beside the old one
// and takes its place only when complete.
#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBDrv.h"
#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBMatch.h"
#include "ZipBroker/ZBUTF8.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWrkr.h"
#include "ZipBroker/ZBZipFile.h"
#include "ZipBroker/ZipBroker.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// Dialog code of the merge question: a confirmation with Yes and No.
constexpr int kMergeConfirmContext = 0x13271E;

struct TFreeGuard {
    TObject* Obj;
    ~TFreeGuard() { FreeObj(Obj); }
};

TObject* Reason(int r) { return reinterpret_cast<TObject*>(static_cast<intptr_t>(r)); }

// The names of an archive as they stood before a rename, filed by their case-folded form:
// whether a text reads as an entry is judged against the archive the caller saw, not
// against one half renamed.
class TNameFile {
public:
    TNameFile(TZBZipFile* z, bool utf8) : FUtf8(utf8) {
        for (int i = 0; z && i < z->Count(); ++i)
            if (TZBIRec* e = z->Entry(i)) {
                FNames.push_back(e->FileName());
                FIndex[e] = FNames.size() - 1;
                FByFold[NameKey(e->FileName(), utf8)].push_back(FNames.size() - 1);
            }
    }
    // Whether a name selects the entry (ZENamePick.h) that now bears the name current, in
    // the archive as it stood, the entry's own name taken as it is now.
    bool Selects(const AnsiString& name, const TZBDirRec* entry, const AnsiString& current) const {
        auto self = FIndex.find(entry);
        auto pick = zname::MakePick<AnsiString>(&SameExactName);
        pick.Offer(current, NameLikeness(name, current, FUtf8));
        auto hit = FByFold.find(NameKey(name, FUtf8));
        if (hit != FByFold.end())
            for (size_t i : hit->second)
                if (self == FIndex.end() || i != self->second)
                    pick.Offer(FNames[i], NameLikeness(name, FNames[i], FUtf8));
        return pick.Found() && SameExactName(pick.Result(), current);
    }

private:
    bool FUtf8;
    std::vector<AnsiString> FNames;
    std::unordered_map<const TZBDirRec*, size_t> FIndex;
    std::unordered_map<WideString, std::vector<size_t>> FByFold;
};

// A text (UTF-8) in the caller's form: UTF-8 in UTF-8 mode, else the code page with
// escapes for what it lacks, as names are shown.
AnsiString ModeForm(const WideString& w, bool utf8) {
    return utf8 ? WideToUTF8(w, -1) : WideToSafe(w, false);
}

// Where source stands in name (both text, wide): the first occurrence, found with the
// folding of the name key (NameKey), that reads as this entry: the text itself, or one whose
// case differs when the name so spelt still selects this entry. 1-based; 0 when none does.
size_t SourceAt(const TNameFile& names, const TZBDirRec* entry, const AnsiString& shown,
                const WideString& name, const WideString& source, bool utf8) {
    if (source.empty()) return 0;
    const WideString foldName = NameKey(WideToUTF8(name, -1), true),
                     foldSource = NameKey(WideToUTF8(source, -1), true);
    // The key folds character for character; anything else finds no place in the text.
    if (foldName.size() != name.size() || foldSource.size() != source.size()) return 0;
    for (size_t p = foldName.find(foldSource); p != WideString::npos;
         p = foldName.find(foldSource, p + 1)) {
        if (name.compare(p, source.size(), source) == 0) return p + 1;
        WideString spelt = name;
        spelt.replace(p, source.size(), source);
        if (names.Selects(ModeForm(spelt, utf8), entry, shown)) return p + 1;
    }
    return 0;
}

// "X:" of a full name; "" for a UNC name.
AnsiString DriveOf(const AnsiString& full) {
    const TZBPathRoot at = PathRootOf(full);
    return at.Kind == zpkDrive ? at.Root.substr(0, 2) : AnsiString();
}

}  // namespace

// ---- changing details ------------------------------------------------------------------------

int TZBWorker::ChangeFileDetails(const TZBChangeFunction& fn, void* data) {
    ClearErr();
    int result = 0, changed = 0, refused = 0;
    FSuccessCnt = 0;
    TraceLine("Starting ChangeFileDetails");
    TZBZipFile* z = ZipForEdit(true, false);
    int selected = 0;
    if (!SelectForEdit(z, selected)) result = -ZBMsg::GE_NoSkipping;
    if (result == 0 && z->SelCount() == 0) {
        TraceLine("nothing selected");
        ShowError(ZBMsg::AD_NothingToDo, true);
        result = -ZBMsg::AD_NothingToDo;
    }
    try {
        for (int i = 0; result == 0 && i < z->Count(); ++i) {
            TZBIRec* e = z->Entry(i);
            if (!e || !e->TestStatusBit(zsbSelected)) continue;
            TraceLine("Changing: " + e->FileName());
            int r = fn ? fn(e, data) : 0;
            if (r != 0) {
                ++refused;
                TraceLine(Format("error [%d] for : %s", r, e->FileName()));
                FExcludeSpecs->AddObject(e->FileName(), Reason(r));
                result = ReportSkipping(e->FileName(), r, stCannotDo) ? -ZBMsg::GE_NoSkipping : 0;
                // The error text names the entry ("Duplicate Filename: %s").
                int id = r < 0 ? -r : r;
                if (FErrCode == id && FErrMessage.empty() &&
                    ZipLoadStr(id).find("%s") != AnsiString::npos)
                    FErrMessage = ZipFmtLoadStr(id, {e->FileName()});
            }
            if (result == 0) {
                FIncludeSpecs->Add(e->FileName());
                if (e->TestStatusBit(zsbChanged)) {
                    TraceLine("Changed: " + e->FileName());
                    ++changed;
                }
                CheckCancel();
            }
        }
    } catch (const EZipBroker& e) {
        result = -e.Ident();
    } catch (const std::exception&) {
        result = -ZBMsg::GE_ExceptErr;
    }
    if (result == 0 && refused > 0) {
        // The edit is one: with any entry refused, the archive keeps every entry as it was
        // (the refused ones are in the exclude list, the first error in ErrCode).
        TraceLine(Format("%d refused: nothing saved", refused));
        FIncludeSpecs->Clear();
        FCenDir->SetCurrent(nullptr);
        Reload();
    } else if (result == 0 && changed > 0) {
        TraceLine("saving changes");
        Rewrite(z, -1, true);
        FSuccessCnt = changed;
        FCenDir->SetCurrent(nullptr);
        Reload();
    } else if (result == 0) {
        // Nothing to write; still the answer speaks of the archive as it is now, and one
        // that another writer changed may hold what the caller named.
        RequireModelIsFile(z);
    } else if (result != 0) {
        // The changes live only in the model: reading the archive again forgets them.
        FCenDir->SetCurrent(nullptr);
        Reload();
    }
    TraceLine("finished ChangeFileDetails");
    return result;
}

struct TZBWorker::TRenameContext {
    TZBWorker* Worker;
    TList* Items;
    int DateTime;
    TZBRenameOpts Option;
    int Matches;
    std::unique_ptr<TNameFile> Names;  // filed when the edit starts
};

void TZBWorker::Rename(TList* items, int dateTime, TZBRenameOpts option) {
    for (int i = 0; items && i < items->Count(); ++i) {
        auto* item = static_cast<TZBRenameRec*>(items->Get(i));
        if (!item) continue;
        item->Source = SetSlash(item->Source, psdExternal);
        item->Dest = SetSlash(item->Dest, psdExternal);
        // The wildcard-name option matches by a spec: only the others take a plain text.
        if (option != rnmWildcardName && HasWild(item->Source))
            throw EZipBroker(ZBMsg::AD_InvalidName, true);
    }
    if (FIncludeSpecs->Count() == 0) FIncludeSpecs->Add("*.*");
    TRenameContext ctx{this, items, dateTime, option, 0, nullptr};
    int r = ChangeFileDetails(&TZBWorker::RenameEntry, &ctx);
    if (r < 0) throw EZipBroker(-r, true);
}

int TZBWorker::RenameEntry(TZBDirRec* entry, void* context) {
    auto* ctx = static_cast<TRenameContext*>(context);
    const bool utf8 = ctx->Worker->UseUTF8();
    auto* rec = dynamic_cast<TZBIRec*>(entry);
    // The name as shown (what the caller's texts compare with) and as text: a new name is
    // made from the text, never from a display form with escapes in it.
    auto toText = [utf8](const AnsiString& s) { return utf8 ? AsUTF8Str(s) : StrToUTF8(s); };
    AnsiString name = entry->FileName();
    AnsiString text = rec ? rec->NameText() : toText(name);
    int result = 0;
    for (int i = 0; ctx->Items && i < ctx->Items->Count(); ++i) {
        auto* item = static_cast<TZBRenameRec*>(ctx->Items->Get(i));
        if (!item) continue;
        bool renames = item->Dest != "|" && !SameShownName(item->Dest, name);
        if (!ctx->Names)
            ctx->Names.reset(new TNameFile(ctx->Worker->CenDir()->CurrentOrNull(), utf8));
        // A plain source is a name: it takes the entry it selects, as everywhere. A whole-name
        // source is a spec list: a plain name in it selects the same way, a wildcard spec
        // matches whatever the case.
        const WideString wText = UTF8ToWide(text, -1), wSource = UTF8ToWide(toText(item->Source));
        size_t pos;
        if (ctx->Option != rnmWildcardName) {
            pos = SourceAt(*ctx->Names, entry, name, wText, wSource, utf8);
        } else {
            auto named = [&](const AnsiString& n) { return ctx->Names->Selects(n, entry, name); };
            auto matched = [&](const AnsiString& w) { return FileNameMatch(w, name, utf8); };
            const bool hit = zname::AnySelects(item->Source, named, matched, TZBLeadBytes{utf8});
            pos = hit ? size_t(-1) : 0;
        }
        if (pos == 0) continue;
        ++ctx->Matches;
        if (renames) {
            AnsiString newText = toText(item->Dest);
            if (pos != size_t(-1)) {
                WideString w = wText;
                w.replace(pos - 1, wSource.size(), UTF8ToWide(newText));
                newText = WideToUTF8(w, -1);
            }
            result = rec ? rec->SetNameText(newText)
                         : entry->SetFileName(ModeForm(UTF8ToWide(newText), utf8));
            if (result == 0) {
                name = entry->FileName();
                text = rec ? rec->NameText() : toText(name);
            }
        } else {
            result = 0;
        }
        if (result == 0 && !item->Comment.empty())
            result = entry->SetFileComment(item->Comment[0] == '\0' ? AnsiString() : item->Comment);
        if (result == 0) {
            int dt = item->DateTime != 0 ? item->DateTime : ctx->DateTime;
            if (dt != 0) result = entry->SetDateTime(static_cast<uint32_t>(dt));
        }
        if (ctx->Option != rnmEveryPair) break;
    }
    return result;
}

// ---- copying entries between archives ------------------------------------------------------

void TZBWorker::CheckSource(TZBZipFile* source) {
    if (!source) throw EZipBroker(ZBMsg::AD_NothingToDo, true);
    CheckNotInUse(source);
    if (source->StatusWord() & zswDiskCancelled) throw EZipBroker(ZBMsg::DS_Canceled, true);
    if (!(source->StatusWord() & zswDirLoaded)) throw EZipBroker(ZBMsg::AD_InvalidZip, true);
}

void TZBWorker::AddZippedFiles(TZBWorker* source, TZBMergeOpts option, bool sourceRewritten) {
    ClearErr();
    FCopyProgressMode = 0;
    if (!source) throw EZipBroker(ZBMsg::AD_NothingToDo, true);
    source->ReadAgainIfDue(false);
    TZBZipFile* src = source->CenDir()->CurrentOrNull();
    CheckSource(src);
    ZipForEdit(false, true);
    // One file under two names (a short name, a relative path) is one file.
    if (source == this || IsSameFile(source->ZipFileName(), FZipFileName))
        throw EZipBroker(ZBMsg::CF_SourceIsDest, true);
    // A file that is there but is no archive is not ours to overwrite.
    const TZBAddTarget target = AddTarget();
    if (target == zatNoArchive) throw EZipBroker(ZBMsg::DS_NoValidZip, true);
    TZBZipFile* dst = FCenDir->CurrentOrNull();  // read again when it had been dropped
    bool destValid = target == zatArchive;
    AnsiString srcDrive = DriveOf(ExpandFileName(source->ZipFileName()));
    AnsiString dstDrive = DriveOf(ExpandFileName(FZipFileName));
    if (!srcDrive.empty() && AnsiSameText(srcDrive, dstDrive) &&
        !dst->WorkDrive()->DriveIsFixed() &&
        (src->MultiDisk() || dst->MultiDisk() || FWriteOptions.Contains(zwoDiskSpan)))
        throw EZipBroker(ZBMsg::AD_SameRemovable, true);

    int srcCount = 0;
    if (!SelectForEdit(src, srcCount, source->IncludeSpecs(), source->ExcludeSpecs()))
        throw EZipBroker(ZBMsg::GE_NoSkipping, true);
    if (srcCount < 1) throw EZipBroker(ZBMsg::AD_NothingToDo, true);

    int dstCount = destValid ? dst->Select("*", 1) : 0;
    for (int i = 0; i < src->Count(); ++i) {
        TZBIRec* e = src->Entry(i);
        if (!e || !e->TestStatusBit(zsbSelected)) continue;
        CheckCancel();
        int idx = -1;
        // The source entry's name is a name, never a pattern, even with a '*' in it.
        TZBIRec* d = dstCount > 0 ? dst->FindNext(e->FileName(), idx, false) : nullptr;
        // A destination entry already given up for an earlier source entry clashes no more.
        if (!d || !d->TestStatusBit(zsbSelected)) {
            FIncludeSpecs->Add(e->FileName());
            continue;
        }
        TraceLine("file conflict: " + e->FileName());
        bool replace = false;
        switch (option) {
        case mrgConfirm:
            if (FOwner && FOwner->OnCopyZipOverwrite.Assigned()) {
                FOwner->OnCopyZipOverwrite(FOwner, e, d, replace);
            } else {
                AnsiString msg =
                    ZipFmtLoadStr(ZBMsg::CF_OverwriteYN, {source->ZipFileName(), FZipFileName});
                replace = ZipMessageDialog(AnsiString(), msg, kMergeConfirmContext,
                                           TMsgDlgButtons{mbYes, mbNo}) == mrYes;
            }
            break;
        case mrgAlways: replace = true; break;
        case mrgIfSourceNewer: replace = d->DateTime() < e->DateTime(); break;
        case mrgIfSourceOlder: replace = d->DateTime() > e->DateTime(); break;
        default: break;
        }
        if (replace) {
            TraceLine("to copy source");
            dst->SelectEntry(d, 0);
            --dstCount;
            FIncludeSpecs->Add(e->FileName());
        } else {
            TraceLine("to copy destination");
            src->SelectEntry(e, 0);
            --srcCount;
            FExcludeSpecs->Add(e->FileName());
        }
    }
    if (srcCount < 1) throw EZipBroker(ZBMsg::AD_NothingToDo, true);
    int r = WriteMerged(dst, dstCount, src, srcCount, sourceRewritten);
    src->Close();
    FCenDir->SetCurrent(nullptr);
    // Read again whatever happened: the destination is either the old archive or the new one.
    Reload();
    if (r < 0) {
        // The source's files are opened through the source's worker: it noted a held one.
        if (FInUseName.empty()) FInUseName = source->FInUseName;
        EZipBroker ex(-r, true);
        ex.SetDisplay(-r != ZBMsg::GE_Abort);
        throw ex;
    }
}

int TZBWorker::CheckWritten(const TZBZipFile* written, int expected) {
    TZBZipFile* check = CreateObj<TZBZipFile>(this);
    TFreeGuard guard{check};
    check->SetFileName(written->FileName());
    int c;
    try {
        // The end records as read from the file must be the ones written: the directory
        // itself was just built from the model, and reading it all again would cost as much
        // as the edit for an archive of many small entries.
        c = check->OpenArchive(false, true);
    } catch (const EZipBroker& e) {
        c = -e.Ident();
    }
    check->Close();
    if (c < 0) return c;
    const bool same = static_cast<int64_t>(check->TotalEntries()) == expected &&
                      check->CentralOffset() == written->CentralOffset() &&
                      check->CentralSize() == written->CentralSize();
    return same ? 0 : -ZBMsg::AD_InternalError;
}

int TZBWorker::WriteMerged(TZBZipFile* dest, int destCount, TZBZipFile* source, int sourceCount,
                           bool sourceRewritten) {
    bool valid = (dest->StatusWord() & zswDirLoaded) != 0;
    // A new multi-part set is written by the component's Add; a copy into one is refused.
    if (!valid && FWriteOptions.Contains(zwoDiskSpan)) return -ZBMsg::DS_NoDiskSpan;
    const bool spanned = valid && (dest->IsMultiDisk() || dest->TotalDisks() > 1);
    // The new archive is always written beside the old one and takes its place only when
    // complete: writing into the old file would leave it broken by a failure half-way.
    TZBZipCopy* copy = CreateObj<TZBZipCopy>(this);
    TFreeGuard guard{copy};
    if (!copy->CreateTemp("ZI$", FTempDir.empty() ? FZipFileName : AnsiString()))
        return -ZBMsg::DS_NoOutFile;
    copy->SetReportMode(zrmFull);
    if (valid) copy->SetZipComment(dest->ZipComment());
    // A set read through its detached stub keeps that stub for the set written back.
    if (spanned && dest->Stub()) {
        TMemoryStream* stub = CreateObj<TMemoryStream>();
        stub->Write(dest->Stub()->Memory(), static_cast<int>(dest->Stub()->Size()));
        copy->SetStub(stub);
        copy->SetUseStub(false);
    }
    // Entries of a set lie on its volumes: each is read from its own.
    auto readParts = [](TZBZipFile* z) {
        const int last = z->DiskNr();
        z->SetSpanMode(zsmMulti);
        z->SetDiskNrField(last);
        z->SetDiskNr(0);  // opens: each entry's header is checked before copying
    };
    int total = 0, r = 0;
    try {
        if (destCount > 0) total += copy->AffixZippedFiles(dest, false);
        total += copy->AffixZippedFiles(source, false);
        (void)sourceCount;
        if (total > 0) {
            // Both are written from their models: each file must be the one it was read from.
            r = ModelIsFile(source);
            if (r >= 0 && valid) r = ModelIsFile(dest);
            if (r >= 0 && (source->IsMultiDisk() || source->TotalDisks() > 1))
                readParts(source);
            else if (r >= 0)
                r = source->Reopen(0);
            // The source's delete after the copy copies each entry it keeps: one that is
            // no longer what the model says would refuse that delete after the destination
            // had changed. The copied entries are checked as they are copied.
            for (int i = 0; r >= 0 && sourceRewritten && i < source->Count(); ++i)
                if (TZBIRec* e = source->Entry(i)) r = e->CheckLocal();
            if (r >= 0 && valid && spanned) {
                if (destCount > 0) readParts(dest);
            } else if (r >= 0 && valid) {
                // What stands in front of the zip data stays in front of them.
                r = dest->Reopen(0);
                if (r >= 0) KeepArchiveStub(dest, copy);
            }
            if (r >= 0) r = copy->Commit(FWriteOptions.Contains(zwoZipTime));
        }
    } catch (const EZipBroker& e) {
        r = -e.Ident();
    }
    source->Close();
    dest->Close();
    copy->Close();
    if (r < 0) return r;
    if (copy->Count() != total) return -ZBMsg::AD_InternalError;
    r = CheckWritten(copy, total);
    if (r < 0) return r;
    FSuccessCnt = copy->Count();
    const bool plain = !spanned && !FWriteOptions.Contains(zwoDiskSpan) && !copy->IsMultiDisk();
    r = RecreateAfterEdit(copy);
    // The archive now holds what the copy wrote: Reload takes its entries from it.
    if (r >= 0 && plain) {
        FreeObj(FWritten);
        FWritten = copy;
        guard.Obj = nullptr;
    }
    return r;
}
