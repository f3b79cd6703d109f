// TZBWAux: joining a spanned archive into one ordinary archive.
#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWAux.h"
#include "ZipBroker/ZBWorkFile.h"
#include "ZipBroker/ZBZipFile.h"

#include <memory>

bool IsPartOfSet(const AnsiString& name, const AnsiString& setName, int parts) {
    if (IsSameFile(name, setName)) return true;
    for (int i = 1; parts > 1 && i <= parts && i < 1000; ++i) {
        if (i < parts &&
            IsSameFile(name, ChangeFileExt(setName, Format(i < 100 ? ".z%.2d" : ".z%d", i))))
            return true;
        if (IsSameFile(name, TZBWorkFile::NumberedPart(setName, i, false))) return true;
    }
    return false;
}

int TZBWAux::ReadSpan(const AnsiString& inName, AnsiString& outName, bool toTemp) {
    ClearErr();
    TZBZipFile* in = CreateObj<TZBZipFile>(this);
    TZBZipCopy* copy = nullptr;
    std::unique_ptr<TZBZipFile, void (*)(TZBZipFile*)> inGuard(in,
                                                               [](TZBZipFile* z) { FreeObj(z); });
    int result = 0;
    AnsiString reserved;  // a temporary name made here, deleted again on failure
    try {
        const bool wantTemp = ExtractFileName(outName).empty();
        in->SetFileName(inName);
        int r = in->OpenArchive(false, false);
        if (r < 0) throw EZipBroker(-r, true);
        AnsiString target = outName;
        if (wantTemp) {
            target = MakeTempFileName("", "");
            if (target.empty()) throw EZipBroker(ZBMsg::DS_NoTempFile, true);
            reserved = target;
        } else if (IsPartOfSet(target, inName, in->TotalDisks()) ||
                   IsPartOfSet(target, in->FileName(), in->TotalDisks())) {
            // Writing over a part would destroy the set before it is read.
            throw EZipBroker(ZBMsg::DS_NoOutFile, true);
        }
        copy = CreateObj<TZBZipCopy>(this);
        // Beside the target, so that it takes the target's name in one step when complete.
        if (!copy->CreateTemp("ZI$", target)) throw EZipBroker(ZBMsg::DS_NoOutFile, true);
        copy->SetReportMode(toTemp ? zrmAsExtra : zrmFull);
        in->ReopenForEntries();
        const int64_t w = copy->WriteFile(in, true);
        copy->Close();
        in->Close();
        if (w < 0) throw EZipBroker(static_cast<int>(-w), true);
        if (!copy->Rename(target, false)) throw EZipBroker(ZBMsg::DS_WriteError, true);
        outName = target;
        reserved.clear();
    } catch (const EZipBroker& e) {
        ShowExceptionError(e);
        result = -static_cast<int>(e.Ident());
    } catch (const std::exception& e) {
        ShowZipMessage(ZBMsg::DS_ErrorUnknown, AnsiString(e.what()));
        result = -ZBMsg::DS_ErrorUnknown;
    }
    if (copy) {
        // A copy that did not take its name is deleted with its temporary file.
        copy->Close();
        if (copy->IsTemp()) DeleteFileA(copy->FileName().c_str());
        FreeObj(copy);
    }
    if (!reserved.empty()) DeleteFileA(reserved.c_str());
    return result;
}
