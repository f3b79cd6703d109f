// TZBWAux: joining a spanned archive into one ordinary archive.
#include "ZipBroker/ZBCenDir.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWAux.h"
#include "ZipBroker/ZBZipFile.h"

#include <memory>

namespace {

// The parts of a set named like "name.z01 ... name.zip": the last part and its numbered ones.
bool IsPartOf(const AnsiString& candidate, const AnsiString& lastPart, int parts) {
    const AnsiString c = ExpandFileName(candidate);
    const AnsiString last = ExpandFileName(lastPart);
    if (SameText(c, last)) return true;
    for (int i = 1; i < parts && i < 1000; ++i)
        if (SameText(c, ChangeFileExt(last, Format(i < 100 ? ".z%.2d" : ".z%d", i)))) return true;
    return false;
}

}  // namespace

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
        } else if (IsPartOf(target, in->FileName(), in->TotalDisks())) {
            // Writing over a part would destroy the set before it is read.
            throw EZipBroker(ZBMsg::DS_NoOutFile, true);
        }
        copy = CreateObj<TZBZipCopy>(this);
        // Beside the target, so that it takes the target's name in one step when complete.
        if (!copy->CreateTemp("ZI$", target)) throw EZipBroker(ZBMsg::DS_NoOutFile, true);
        copy->SetReportMode(toTemp ? zrmAsExtra : zrmFull);
        if (in->TotalDisks() > 1) {
            // Reading goes across the volumes from here: each entry asks for its own.
            const int last = in->DiskNr();
            in->SetSpanMode(zsmMulti);
            in->SetDiskNrField(last);
        } else {
            in->Reopen(0);
        }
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
