// TZBWAux: a self-extracting archive keeps its stub when an edit rewrites it.
#include "ZipBroker/ZBIRec.h"
#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBWAux.h"
#include "ZipBroker/ZBZipFile.h"

namespace {

// A stub is an executable of at least this size in front of the zip data.
constexpr int64_t MinStubSize = 30720;

}  // namespace

void TZBWAux::KeepArchiveStub(TZBZipFile* archive, TZBZipFile* target) {
    target->SetStub(nullptr);
    target->SetUseStub(false);
    if (!archive->IsOpen() || archive->ArchiveKind() != 3 || archive->IsMultiDisk()) return;
    // The zip data begin with the first local header.
    int64_t front = -1;
    for (int i = 0; i < archive->Count(); ++i) {
        const TZBIRec* e = archive->Entry(i);
        if (e && (front < 0 || e->RelOffLocalHdr() < front)) front = e->RelOffLocalHdr();
    }
    if (front < MinStubSize || front > 0x7FFFFFFF) return;
    uint8_t sig[4];
    if (archive->Seek(front, 0) != front || archive->Read(sig, 4) != 4 ||
        ZBGet32(sig) != ZB_LOCAL_SIG)
        return;
    TMemoryStream* stub = CreateObj<TMemoryStream>();
    try {
        stub->SetSize(front);
        if (archive->Seek(0, 0) != 0 ||
            archive->Read(stub->Memory(), static_cast<int>(front)) != static_cast<int>(front)) {
            FreeObj(stub);
            return;
        }
    } catch (...) {
        FreeObj(stub);
        throw;
    }
    TraceLine("Keeping the stub of " + archive->FileName());
    target->SetStub(stub);
    target->SetUseStub(true);
}
