/*
 * Moves archive bytes between memory and one open handle, or a caller's memory image, and spreads
 * them over several volumes when multi-disk mode is on. Read and WriteBlock choose between the
 * plain path and the volume-aware one, both ending in PlainRead or PlainWrite. FDiskNr,
 * FVolumeRoom and FIsOpen carry the volume state between calls, and a closed file is what makes
 * the next multi-volume write start a new volume. A large temporary archive is flushed by a helper
 * thread while it grows. Close must join that thread before the handle goes, and Rename relies on
 * the outcome when it replaces an existing archive.
 */
#include "ZipBroker/ZBWorkFile.h"

#include "ZipBroker/ZBDrv.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWAux.h"
#include "base/SyncObjs.h"

#include <cstring>

namespace {

// Used by CopyData and WriteFromStream, which report no progress of their own.
constexpr int kStreamCopyBuffer = 20480;
// Each block copied is reported as progress, which pumps the message queue: blocks of a
// quarter MiB keep that cost small beside the copying itself.
constexpr int kFileCopyBuffer = 256 * 1024;
// A replacement archive larger than this is flushed to disk while it is written.
constexpr int64_t kFlushStep = 32 * 1024 * 1024;

// Null when there is no worker or it is not a TZBWAux; the settings getters below then fall back
// to defaults.
const TZBWAux* AuxOf(const TZBCore* w) { return dynamic_cast<const TZBWAux*>(w); }

// Unpacks a DOS stamp, date in the high word and time in the low one, with seconds stored halved.
// 0x586F6DAA gives 2024-03-15 13:45:20: year 44 + 1980, month 3, day 15, then 13, 45 and 10 * 2.
AnsiString DosDateText(uint32_t dt) {
    return Format("%.4d-%.2d-%.2d %.2d:%.2d:%.2d", int(((dt >> 25) & 0x7F) + 1980),
                  int((dt >> 21) & 15), int((dt >> 16) & 31), int((dt >> 11) & 31),
                  int((dt >> 5) & 63), int((dt & 31) * 2));
}

}  // namespace

// Flushes a file whenever woken, beside the thread that writes it: the disk takes the data
// while the copy goes on, instead of all of it at the end (where a rename over an existing
// file on ext4 would start writing the whole file inside the rename).
class TZBFlushThread : public TThread {
public:
    // The thread borrows the handle and never closes it. The event resets itself, so several wakes
    // during one flush collapse into a single further flush.
    explicit TZBFlushThread(HANDLE file)
        : TThread(true), FFile(file), FWake(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~TZBFlushThread() override {
        if (FWake) CloseHandle(FWake);
    }
    const char* ClassName() const override { return "TZBFlushThread"; }
    bool Usable() const { return FWake != nullptr; }
    void Wake() { SetEvent(FWake); }
    // Waits for the flush under way, if any, and ends the thread; false if a flush failed.
    bool Finish() {
        // The flag must be set before the event: Execute tests it just after waking, and in the
        // other order it could use up this wake on a flush and then wait forever.
        Terminate();
        SetEvent(FWake);
        WaitFor();
        return !FFailed;
    }

protected:
    void Execute() override {
        // The wake that ends the thread does no flush, so whatever was written since the last one
        // is left to FinishFlushing.
        while (WaitForSingleObject(FWake, INFINITE) == WAIT_OBJECT_0 && !Terminated())
            if (!FlushFileBuffers(FFile)) FFailed = true;
    }

private:
    HANDLE FFile;
    HANDLE FWake;
    // Once set it stays set, so one failed flush condemns the whole file even if later ones
    // succeed.
    volatile bool FFailed = false;
};

TZBWorkFile::TZBWorkFile(TZBCore* worker) : FWorker(worker) {}

void TZBWorkFile::AfterConstruction() {
    FWriteCount = -1;
    FStatusWord = 0;
    FHandle = INVALID_HANDLE_VALUE;
    FIsMultiDisk = false;
    FBytesRead = FBytesWritten = 0;
    FOpenMode = 0;
    FNamingMode = zpnUnknown;
    FWorkDrive = CreateObj<TZBWorkDrive>();
    ClearFileInfo();
}

void TZBWorkFile::BeforeDestruction() {
    // Close can throw, because writing out a pending buffer checks for cancelling and reports
    // write errors; the rest of the teardown must still run.
    try {
        Close();
    } catch (...) {}
    // Close normally ends the flusher itself; one is left here only if Close threw before reaching
    // that step.
    if (FFlusher) {
        FFlusher->Finish();
        FreeAndNil(FFlusher);
    }
    // A successful Rename clears FIsTemp, so only a temporary file that never got its final name
    // is deleted.
    if (FIsTemp && !FFileName.empty() && FileExists(FFileName)) {
        Trace("Deleting " + FRealFileName);
        ::DeleteFileA(FFileName.c_str());
    }
    FreeAndNil(FWorkDrive);
    FBuffer.clear();
    FWriteBuffer.clear();
}

// Copies names, counters and disk state but not the open file: the copy starts closed, with no
// pending write buffer and no memory image, and has to be opened by itself.
void TZBWorkFile::AssignFrom(TZBWorkFile* other) {
    if (!other || other == this) return;
    FWriteBuffer.clear();
    FWriteCount = -1;
    FVolumeRoom = other->FVolumeRoom;
    FBytesRead = other->FBytesRead;
    FBytesWritten = other->FBytesWritten;
    FDiskNr = other->FDiskNr;
    FFileName = other->FFileName;
    FFileSize = other->FFileSize;
    FHandle = INVALID_HANDLE_VALUE;
    FStatusWord = other->FStatusWord;
    FIsOpen = false;
    FIsTemp = other->FIsTemp;
    FOpenMode = other->FOpenMode;
    FRealFileName = other->FRealFileName;
    FReportMode = other->FReportMode;
    FArchiveKind = other->FArchiveKind;
    FFileDate = other->FFileDate;
    FTotalDisks = other->FTotalDisks;
    FDiskAction = other->FDiskAction;
    FDiskStatus = other->FDiskStatus;
    FFileInfo = other->FFileInfo;
    FNamingMode = other->FNamingMode;
    FBytes = nullptr;
    if (FWorkDrive && other->FWorkDrive) FWorkDrive->AssignFrom(*other->FWorkDrive);
}

// ---- settings --------------------------------------------------------------------------------

int TZBWorkFile::Verbosity() const { return FWorker ? FWorker->Verbosity() : 0; }

TZBSpanOpts TZBWorkFile::SpanOptions() const {
    const TZBWAux* a = AuxOf(FWorker);
    return a ? a->SpanOptions() : TZBSpanOpts();
}

TZBWriteOpts TZBWorkFile::WriteOptions() const {
    const TZBWAux* a = AuxOf(FWorker);
    return a ? a->WriteOptions() : TZBWriteOpts();
}

// With no worker there is nobody to ask, so the file counts as unattended.
bool TZBWorkFile::Unattended() const { return !FWorker || FWorker->Unattended(); }

AnsiString TZBWorkFile::TempDir() const {
    const TZBWAux* a = AuxOf(FWorker);
    return a ? a->TempDir() : AnsiString();
}

bool TZBWorkFile::AllowUndo() const {
    const TZBWAux* a = AuxOf(FWorker);
    return a && a->AllowUndo();
}

void TZBWorkFile::Trace(const AnsiString& text, int level) {
    if (FWorker && Verbosity() >= level) FWorker->TraceLine(text);
}

// ---- naming, opening, closing -------------------------------------------------------------------

void TZBWorkFile::SetFileName(const AnsiString& name) {
    // Closing comes first, even for an unchanged name, because Close may still write pending data
    // to the file opened under the old name.
    if (FIsOpen) Close();
    if (name != FFileName) {
        FFileName = name;
        if (FWorkDrive) FWorkDrive->SetPath(name);
    }
}

// Any kind other than zsmSingle and zsmMulti follows the write options. Returns the mode now in
// force.
bool TZBWorkFile::SetSpanMode(int kind) {
    if (kind == zsmSingle)
        FIsMultiDisk = false;
    else if (kind == zsmMulti)
        FIsMultiDisk = true;
    else
        FIsMultiDisk = WriteOptions().Contains(zwoDiskSpan);
    // Multi-volume work starts at disk 0 with no file open, which makes the first MultiWrite ask
    // for a volume. In single mode -1 stands for no disk.
    if (FIsMultiDisk) {
        FDiskNr = 0;
        Close();
    } else {
        FDiskNr = -1;
    }
    return FIsMultiDisk;
}

// Returns the number asked for, whatever GetNewDisk did; nothing happens when that disk is already
// current.
int TZBWorkFile::SetDiskNr(int n) {
    if (n != FDiskNr) GetNewDisk(n, false);
    return n;
}

// The low two bits of mode choose the access and bits 0x70 the sharing. Mode 0x20 opens for
// reading and lets others read only; mode 2 opens for reading and writing and shares both. The
// file must exist already.
bool TZBWorkFile::Open(uint32_t mode) {
    Close();
    Trace("Opening " + FFileName);
    FRealFileName = FFileName;
    // An image is only rewound. Its access bits are cleared, so OpenMode reports it as opened for
    // reading.
    if (FBytes) {
        FBytesPos = 0;
        FOpenMode = mode & ~3u;
        return FIsOpen = true;
    }
    DWORD access = (mode & 3) == 0   ? GENERIC_READ
                   : (mode & 3) == 1 ? GENERIC_WRITE
                                     : GENERIC_READ | GENERIC_WRITE;
    DWORD share;
    switch (mode & 0x70) {
    case 0x10: share = 0; break;
    case 0x20: share = FILE_SHARE_READ; break;
    case 0x30: share = FILE_SHARE_WRITE; break;
    default: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    }
    FHandle = CreateFileA(FFileName.c_str(), access, share, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    FIsOpen = FHandle != INVALID_HANDLE_VALUE;
    // Kept at once, before another system call can overwrite it; OpenFailure judges by it later.
    FOpenError = FIsOpen ? 0 : GetLastError();
    FOpenMode = mode;
    return FIsOpen;
}

int TZBWorkFile::OpenFailure() {
    if (IsInUseError(FOpenError)) {
        FInUseName = FFileName;
        if (FWorker) FWorker->NoteInUse(FFileName);
        return -ZBMsg::WZ_InUse;
    }
    return FileExists(FFileName) ? -ZBMsg::DS_FileOpen : -ZBMsg::DS_NoInFile;
}

bool TZBWorkFile::OpenBytes(const std::string* data) {
    // Close leaves FBytes alone, so an image can be closed and opened again; passing null here
    // detaches it and leaves the object closed.
    Close();
    if (FHandle != INVALID_HANDLE_VALUE) return false;
    FBytes = data;
    FBytesPos = 0;
    FRealFileName = FFileName;
    FIsOpen = data != nullptr;
    FOpenMode = 0;
    return FIsOpen;
}

// An empty name means FFileName. A given name becomes FFileName only if that was empty; otherwise
// it is recorded in FRealFileName alone, and FFileName keeps its old value.
bool TZBWorkFile::Create(const AnsiString& name) {
    Close();
    AnsiString n = name;
    if (n.empty())
        n = FFileName;
    else if (FFileName.empty())
        SetFileName(name);
    if (n.empty()) return false;
    Trace("Creating " + n);
    FRealFileName = n;
    FHandle = CreateFileA(n.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    FIsOpen = FHandle != INVALID_HANDLE_VALUE;
    // The worker is told of the new file only once it really exists.
    if (FIsOpen && FWorker) FWorker->AddTempFile(n, false);
    FBytesRead = FBytesWritten = 0;
    // Marks the file as written, which is what lets Close stamp FFileDate on it.
    FOpenMode = 1;
    return FIsOpen;
}

// The folder is the worker's temporary one, else that of nearFile, else the system's. Being beside
// nearFile usually means the same volume, so Rename can move the file without copying it.
bool TZBWorkFile::CreateTemp(const AnsiString& prefix, const AnsiString& nearFile) {
    AnsiString dir = TempDir();
    if (dir.empty() && !nearFile.empty()) dir = ExtractFilePath(ExpandFileName(nearFile));
    if (dir.empty()) dir = GetTempDir();
    dir = DelimitPath(dir, true);
    char buf[272];
    // With 0 as the unique number the system also creates the empty file, which Open needs because
    // it opens existing files only.
    if (!GetTempFileNameA(dir.c_str(), prefix.c_str(), 0, buf)) return false;
    SetFileName(buf);
    FIsTemp = true;
    Trace("Created temporary " + FFileName);
    FRealFileName = FFileName;
    FBytesRead = FBytesWritten = 0;
    // Read access too: the finished archive is checked before it replaces anything.
    if (!Open(2)) return false;
    FOpenMode = 1;
    // Early flushing is for single-file output; a multi-volume set closes its handle at each
    // volume's end.
    FFlushWhenLarge = !FIsMultiDisk;
    FFlushFailed = false;
    FUnflushed = 0;
    return true;
}

// Counts bytes towards the next flush and starts the thread at the first one. With blocks of 256
// KiB the 128th reaches 32 MiB and wakes it; a smaller archive never gets a thread.
void TZBWorkFile::NoteWritten(int64_t n) {
    FUnflushed += n;
    if (FUnflushed < kFlushStep) return;
    FUnflushed = 0;
    if (!FFlusher) {
        // Without a thread the archive is written as before and flushed once at the end.
        TZBFlushThread* t = nullptr;
        try {
            t = CreateObj<TZBFlushThread>(FHandle);
        } catch (const Exception&) {}
        if (!t || !t->Usable()) {
            FreeObj(t);
            FFlushWhenLarge = false;
            return;
        }
        t->Start();
        FFlusher = t;
    }
    FFlusher->Wake();
}

void TZBWorkFile::FinishFlushing(HANDLE h) {
    // Only a large archive was being flushed; it is on disk, or known not to be, before it
    // may take another's place.
    FFlushWhenLarge = false;
    // No thread means the step was never reached, or no thread could be had; the file is then
    // closed without an explicit flush.
    if (!FFlusher) return;
    bool ok = FFlusher->Finish();
    FreeAndNil(FFlusher);
    // Data written after the last wake is not covered by the thread, so one more flush is made
    // here, after the thread has ended.
    if (!FlushFileBuffers(h)) ok = false;
    if (!ok) {
        FFlushFailed = true;
        Trace("Flushing failed " + FRealFileName, zvQuiet);
    }
}

void TZBWorkFile::FlushWriteBuffer() {
    int n = FWriteCount;
    // Reset before anything can throw: a later Close, such as the one at destruction, then skips
    // the buffer and goes on to close the handle.
    FWriteCount = -1;
    if (FWorker) FWorker->CheckCancel();
    if (n > 0 && PlainWrite(FWriteBuffer.data(), n) != n) {
        FWriteBuffer.clear();
        throw EZipBroker(ZBMsg::DS_WriteError, true);
    }
    FWriteBuffer.clear();
}

void TZBWorkFile::Close() {
    // Pending bytes need the handle, so they go out before it is given up.
    if (FWriteCount >= 0 && !FWriteBuffer.empty()) FlushWriteBuffer();
    if (FHandle != INVALID_HANDLE_VALUE) {
        HANDLE h = FHandle;
        FHandle = INVALID_HANDLE_VALUE;
        // Only a file opened for writing is stamped, and only if a date was set; zero means none.
        if (FFileDate != 0 && (FOpenMode & 3) != 0) {
            FILETIME local, utc;
            if (DosDateTimeToFileTime(static_cast<WORD>(FFileDate >> 16),
                                      static_cast<WORD>(FFileDate), &local) &&
                LocalFileTimeToFileTime(&local, &utc)) {
                SetFileTime(h, nullptr, nullptr, &utc);
                Trace("Set file Date " + FRealFileName + " to " + DosDateText(FFileDate));
            }
        }
        // The flusher still uses this handle, so it must be joined before CloseHandle.
        FinishFlushing(h);
        CloseHandle(h);
        Trace("Closed " + FRealFileName);
    }
    FIsOpen = false;
}

namespace {

// Sends the file at name to the recycle bin while a hard link keeps its data reachable under
// a temporary name beside it: the caller can still put it back when the replacement fails.
// "" when the file could not be linked (then nothing was done).
AnsiString RecycleKeepingLink(const AnsiString& name) {
    // A file another program holds without sharing can neither go to the bin nor be replaced,
    // and a link made to it could not be deleted again while it is held.
    HANDLE h =
        CreateFileA(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return AnsiString();
    CloseHandle(h);
    const AnsiString link = TempFileBeside(name);
    if (link.empty()) return AnsiString();
    ::DeleteFileA(link.c_str());
    // CreateHardLinkA fails if the new name already exists, hence the delete just before it.
    if (!CreateHardLinkA(link.c_str(), name.c_str(), nullptr)) return AnsiString();
    // Success is believed only if the name is really gone. Otherwise the extra link is removed and
    // the caller replaces the file without an undo copy.
    if (EraseFile(name, false) != 0 ||
        GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES) {
        ::DeleteFileA(link.c_str());
        return AnsiString();
    }
    return link;
}

}  // namespace

bool TZBWorkFile::Rename(const AnsiString& newName, bool safe) {
    Trace("Rename " + FRealFileName + " to " + newName);
    // Cleared for the attempt and set again on each failure path, so a file that did not get its
    // new name is still deleted at destruction.
    FIsTemp = false;
    // Closing must come before the FFlushFailed test, since it is Close that collects the
    // flusher's result.
    if (FIsOpen) Close();
    if (FFlushFailed) {
        // Data that may not be on disk never replaces a file.
        FIsTemp = true;
        return false;
    }
    // With undo allowed the old file goes to the recycle bin under its own name; a link to
    // it stays until the new file has the name, so a failure can still bring it back.
    AnsiString kept;
    if (safe && GetFileAttributesA(newName.c_str()) != INVALID_FILE_ATTRIBUTES)
        kept = RecycleKeepingLink(newName);
    // The old file is replaced in one step and stays whole until the new one has its name;
    // from another volume the new one is first copied beside it.
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    bool ok = MoveFileExA(FFileName.c_str(), newName.c_str(), flags) != 0;
    // The flags do not allow a copying move, so another volume shows up as this error and the copy
    // is made by hand. The final step is then still a rename within one volume.
    if (!ok && GetLastError() == ERROR_NOT_SAME_DEVICE) {
        const AnsiString tmp = TempFileBeside(newName);
        if (!tmp.empty()) {
            ok = CopyFileA(FFileName.c_str(), tmp.c_str(), FALSE) &&
                 MoveFileExA(tmp.c_str(), newName.c_str(), flags);
            // Whichever copy is no longer needed goes: the source after success, the partial or
            // unused copy after failure.
            if (ok)
                ::DeleteFileA(FFileName.c_str());
            else
                ::DeleteFileA(tmp.c_str());
        }
    }
    if (!kept.empty()) {
        if (ok) {
            // The link shares the old file's attributes: a read-only one would stay behind.
            SetFileAttributesA(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileA(kept.c_str());
        } else {
            // Without the replace flag the old file gets its name back only if nothing else holds
            // it.
            MoveFileExA(kept.c_str(), newName.c_str(), 0);
        }
    }
    if (!ok) {
        Trace("Rename failed " + newName);
        FIsTemp = true;
        return false;
    }
    FFileName = FRealFileName = newName;
    return true;
}

// ---- byte transfer ---------------------------------------------------------------------------

int TZBWorkFile::PlainRead(void* buf, int len) {
    // The sign only asks for an undivided block, which matters to MultiRead and not here.
    if (len < 0) len = -len;
    if (FBytes) {
        if (!FIsOpen) return -ZBMsg::DS_ReadError;
        int64_t left = static_cast<int64_t>(FBytes->size()) - FBytesPos;
        // Seek may have gone past the end of the image; the room left is then negative and is
        // raised to 0, which reads as end of file.
        int n = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, len)));
        if (n > 0) std::memcpy(buf, FBytes->data() + FBytesPos, static_cast<size_t>(n));
        FBytesPos += n;
        if (n > 0) FBytesRead += len;
        return n;
    }
    DWORD got = 0;
    if (!ReadFile(FHandle, buf, static_cast<DWORD>(len), &got, nullptr))
        return -ZBMsg::DS_ReadError;
    if (got > 0) FBytesRead += len;
    // Fewer bytes than asked is not an error at this level; callers compare the count themselves.
    return static_cast<int>(got);
}

int TZBWorkFile::PlainWrite(const void* buf, int len) {
    // Strips the no-fit flag along with the sign: -(0x20000 | 100) becomes 100.
    if (len < 0) len = (-len) & ZBWholeBlockMax;
    // A failed write (a full disk) is a write error to every caller, never a bare -1
    // that would pass on as message id 1.
    if (FBytes) return -ZBMsg::DS_WriteError;
    DWORD put = 0;
    if (!WriteFile(FHandle, buf, static_cast<DWORD>(len), &put, nullptr))
        return -ZBMsg::DS_WriteError;
    if (put > 0) FBytesWritten += len;
    if (FFlushWhenLarge) NoteWritten(put);
    return static_cast<int>(put);
}

int TZBWorkFile::Read(void* buf, int len) {
    if (!FIsMultiDisk) return PlainRead(buf, len);
    return MultiRead(buf, len);
}

// Fills buf across volume ends. With 100 bytes wanted and 60 left, the first 60 are stored, the
// next disk is fetched, and the other 40 follow them. A negative len forbids such a split.
// Exceptions are turned into negative message ids, so callers see results only.
int TZBWorkFile::MultiRead(void* buf, int len) {
    try {
        int remaining = len < 0 ? -len : len;
        int total = 0;
        uint8_t* p = static_cast<uint8_t*>(buf);
        while (remaining > 0) {
            int n = PlainRead(p + total, remaining);
            if (n != remaining) {
                if (n < 0) return n;
                // An undivided block may begin on the next volume, when nothing at all was left
                // here, but may not be cut in two.
                if (len < 0 && n > 0) return -ZBMsg::DS_ReadError;
                // A short read is accepted only at the true end of the volume; anywhere else it is
                // a read failure.
                if (!IsAtEnd()) return -ZBMsg::DS_ReadError;
                GetNewDisk(FDiskNr + 1, false);
            }
            if (n > 0) {
                total += n;
                remaining -= n;
            }
        }
        return total;
    } catch (const EZipBroker& e) {
        return -e.Ident();
    } catch (...) {
        return -ZBMsg::DS_ReadError;
    }
}

// last is the index of the final field, so widths {4, 2, 2} with last 2 read 8 bytes. A single
// file takes them in one read; in a set each field is read undivided, so a volume may end between
// fields but not inside one.
int TZBWorkFile::ReadRecord(void* buf, const int* widths, int last) {
    if (!FIsMultiDisk) {
        int sum = 0;
        for (int i = 0; i <= last; ++i) sum += widths[i];
        return PlainRead(buf, sum);
    }
    uint8_t* p = static_cast<uint8_t*>(buf);
    int total = 0;
    for (int i = 0; i <= last; ++i) {
        int r = Read(p + total, -widths[i]);
        if (r < 0) return r;
        total += r;
        if (r != widths[i]) break;
    }
    return total;
}

// The sign of len is dropped, so the block may cross volumes. An id of 0 stands for the general
// read error.
void TZBWorkFile::ReadCheck(void* buf, int len, int id) {
    int n = len < 0 ? -len : len;
    if (Read(buf, n) != n) throw EZipBroker(id ? id : ZBMsg::DS_ReadError, true);
}

int TZBWorkFile::WriteBlock(const void* buf, int len) {
    if (!FIsMultiDisk) return PlainWrite(buf, len);
    return MultiWrite(buf, len);
}

void TZBWorkFile::EndVolume() {
    // The date must be taken while the handle is open. Once set it is kept, so the volumes that
    // follow are stamped with the same date.
    if (FFileDate == 0) FFileDate = FileDateOfOpenFile();
    Close();
    FVolumeWritten = 0;
    FVolumeRoom = 0;
    // Numbered after Close, so the volume just ended is finished under its own number.
    ++FDiskNr;
    FNewDiskWanted = true;
}

// Writes over as many volumes as it takes. With room for 60 and 100 to write, a plain block puts
// 60 here and 40 on the next volume. An undivided one goes wholly onto the next, or with the
// no-fit flag is not written and ZBNoFitResult comes back.
int TZBWorkFile::MultiWrite(const void* buf, int len) {
    try {
        int keep = 0;
        bool noFit = false;
        if (len < 0) {
            keep = (-len) & ZBWholeBlockMax;
            noFit = ((-len) & ZBWriteNoFit) != 0;
            len = keep;
        }
        if (FWorker) FWorker->CheckCancel();
        const uint8_t* p = static_cast<const uint8_t*>(buf);
        int total = 0;
        while (true) {
            while (!FIsOpen) {
                // The very first volume needs no change of disk; later volumes, and a repeated
                // request, do.
                FNewDiskWanted = FDiskNr != 0;
                if (!NewVolumeForWrite()) break;
                FNewDiskWanted = true;
            }
            // A block that exactly fills the volume leaves it open with no room. The next
            // non-empty plain write then puts 0 bytes, ends the volume and goes on with the
            // following one.
            if (keep == 0 || FVolumeRoom >= keep) {
                int n = static_cast<int>(
                    std::min<int64_t>({FVolumeRoom, 0x7FFFFFFF, static_cast<int64_t>(len)}));
                // While FWriteCount is not negative the volume is gathered in memory and reaches
                // the file in Close; the room is counted down just as for direct writing.
                if (FWriteCount >= 0) {
                    if (static_cast<size_t>(FWriteCount) + static_cast<size_t>(n) >
                        FWriteBuffer.size())
                        FWriteBuffer.resize(static_cast<size_t>(FWriteCount) +
                                            static_cast<size_t>(n));
                    std::memcpy(FWriteBuffer.data() + FWriteCount, p, static_cast<size_t>(n));
                    FWriteCount += n;
                } else if (PlainWrite(p, n) < 0) {
                    throw EZipBroker(ZBMsg::DS_NoWrite, true);
                }
                FVolumeWritten += n;
                total += n;
                FVolumeRoom -= n;
                if (n == len) return total;
                EndVolume();
                p += n;
                len -= n;
                continue;
            }
            // Nothing of the block has been written yet, so the caller may rebuild it for the new
            // volume, or the loop tries it there unchanged.
            EndVolume();
            if (noFit) return ZBNoFitResult;
        }
    } catch (const EZipBroker& e) {
        return -e.Ident();
    } catch (...) {
        return -ZBMsg::DS_UnknownError;
    }
}

void TZBWorkFile::WriteCheck(const void* buf, int len, int id) {
    int n = len < 0 ? -len : len;
    if (WriteBlock(buf, n) != n) throw EZipBroker(id ? id : ZBMsg::DS_WriteError, true);
}

int64_t TZBWorkFile::Seek(int64_t offset, int origin) {
    if (FBytes) {
        int64_t base = origin == 0   ? 0
                       : origin == 1 ? FBytesPos
                                     : static_cast<int64_t>(FBytes->size());
        // A position past the end is accepted, as it is for files; only a negative one is refused,
        // and the old position then stays.
        int64_t p = base + offset;
        if (p < 0) return -1;
        FBytesPos = p;
        return p;
    }
    LARGE_INTEGER li, out;
    li.QuadPart = offset;
    if (!SetFilePointerEx(FHandle, li, &out, static_cast<DWORD>(origin))) return -1;
    return out.QuadPart;
}

// An id of -1 raises the general seek failure and an id of 0 a plain Exception, which a handler
// for EZipBroker alone does not catch. Other ids are raised as EZipBroker with that id.
int64_t TZBWorkFile::SeekCheck(int64_t offset, int origin, int id) {
    int64_t r = Seek(offset, origin);
    if (r < 0) {
        if (id == -1) throw EZipBroker(ZBMsg::DS_FailedSeek, true);
        if (id == 0) throw Exception(LoadZipStr(ZBMsg::DS_SeekError));
        throw EZipBroker(id, true);
    }
    return r;
}

int64_t TZBWorkFile::Position() {
    // While a volume is gathered in memory the file pointer does not move, so the buffered count
    // is the position.
    if (FWriteCount >= 0) return FWriteCount;
    return Seek(0, soCurrent);
}

int64_t TZBWorkFile::Size() {
    if (FBytes) return static_cast<int64_t>(FBytes->size());
    LARGE_INTEGER li;
    if (!GetFileSizeEx(FHandle, &li)) return -1;
    return li.QuadPart;
}

// Finds out by seeking, and leaves the position at the end whatever the answer: asked at 60 of 100
// it returns false and the next read starts at 100. Seek again before reading on.
bool TZBWorkFile::IsAtEnd() {
    int64_t here = Seek(0, soCurrent);
    int64_t end = Seek(0, soEnd);
    return here >= 0 && here == end;
}

// The file is cut or extended at the current position, so seek first.
bool TZBWorkFile::SetEndOfFile() { return FIsOpen && !FBytes && ::SetEndOfFile(FHandle); }

// Local time in DOS form; 0 for an image, a closed file or a failed query, which Close takes as no
// date.
uint32_t TZBWorkFile::FileDateOfOpenFile() {
    if (!FIsOpen || FBytes) return 0;
    FILETIME ft;
    uint32_t dos = 0;
    if (!GetFileTime(FHandle, nullptr, nullptr, &ft)) return 0;
    FileTimeToLocalDosDate(ft, dos);
    return dos;
}

// On failure info is all zeros rather than half filled, so IsUnchanged can compare it without
// looking at the result.
bool TZBWorkFile::GetFileInfo(BY_HANDLE_FILE_INFORMATION& info) {
    std::memset(&info, 0, sizeof info);
    if (!FIsOpen || FBytes) return false;
    if (GetFileInformationByHandle(FHandle, &info)) return true;
    std::memset(&info, 0, sizeof info);
    return false;
}

void TZBWorkFile::SaveFileInfo() { GetFileInfo(FFileInfo); }

void TZBWorkFile::ClearFileInfo() { std::memset(&FFileInfo, 0, sizeof FFileInfo); }

// Compares the open file with the snapshot of SaveFileInfo. The file index and volume serial
// reveal another file under the same name; the last access time is left out, so mere reading does
// not count as a change.
bool TZBWorkFile::IsUnchanged() {
    BY_HANDLE_FILE_INFORMATION now;
    GetFileInfo(now);
    const auto& s = FFileInfo;
    return now.dwFileAttributes == s.dwFileAttributes &&
           std::memcmp(&now.ftCreationTime, &s.ftCreationTime, sizeof(FILETIME)) == 0 &&
           std::memcmp(&now.ftLastWriteTime, &s.ftLastWriteTime, sizeof(FILETIME)) == 0 &&
           now.dwVolumeSerialNumber == s.dwVolumeSerialNumber &&
           now.nFileSizeHigh == s.nFileSizeHigh && now.nFileSizeLow == s.nFileSizeLow &&
           now.nFileIndexHigh == s.nFileIndexHigh && now.nFileIndexLow == s.nFileIndexLow;
}

// A shared scratch buffer that only grows: a later call for more may move it, so older pointers
// must not be kept. A size below 1 frees it.
uint8_t* TZBWorkFile::GetBuffer(int size) {
    if (size < 1) {
        FBuffer.clear();
        FBuffer.shrink_to_fit();
        return nullptr;
    }
    if (FBuffer.size() < static_cast<size_t>(size))
        FBuffer.resize(static_cast<size_t>((size | 0x3FF) + 1));
    return FBuffer.data();
}

// Copies exactly count bytes or fails: a source that ends early gives a file error, not a shorter
// total. Bytes copied before the failure stay in the stream.
int TZBWorkFile::CopyData(TStream* stream, int64_t count) {
    std::vector<uint8_t> buf(kStreamCopyBuffer);
    int total = 0;
    while (count > 0) {
        int n = static_cast<int>(std::min<int64_t>(kStreamCopyBuffer, count));
        int r = Read(buf.data(), n);
        if (r > 0 && stream->Write(buf.data(), r) != r) r = -ZBMsg::DS_WriteError;
        if (r != n) return r < 0 ? r : -ZBMsg::DS_FileError;
        count -= n;
        total += n;
    }
    return total;
}

int64_t TZBWorkFile::WriteFromStream(TStream* stream, int64_t count) {
    std::vector<uint8_t> buf(kStreamCopyBuffer);
    // Asking for more than the stream still holds is allowed; the result is then smaller than
    // count.
    int64_t left = std::min<int64_t>(count, stream->Size() - stream->Position());
    int64_t total = 0;
    while (left > 0) {
        int n = static_cast<int>(std::min<int64_t>(kStreamCopyBuffer, left));
        int r = stream->Read(buf.data(), n);
        if (r > 0) r = WriteBlock(buf.data(), r);
        if (r != n) return r < 0 ? r : -ZBMsg::DS_FileError;
        left -= n;
        total += n;
    }
    return total;
}

// Uses this object's buffer, not the source's. 600 KiB go as blocks of 256, 256 and 88 KiB, each
// reported once it is written. A short read or write ends the copy with an error.
int64_t TZBWorkFile::CopyFrom(TZBWorkFile* source, int64_t count) {
    uint8_t* buf = GetBuffer(kFileCopyBuffer);
    int64_t total = 0;
    while (count > 0) {
        int n = static_cast<int>(std::min<int64_t>(kFileCopyBuffer, count));
        int r = source->Read(buf, n);
        if (r != n) return r < 0 ? r : -ZBMsg::DS_ReadError;
        r = WriteBlock(buf, n);
        if (r != n) return r < 0 ? r : -ZBMsg::DS_WriteError;
        count -= n;
        total += n;
        Progress(ZBProgress::Step, ZBMsg::PR_Copying, n, source->FileName());
    }
    return total;
}

void TZBWorkFile::Progress(int kind, int messageId, int64_t count, const AnsiString& name) {
    if (!FWorker) return;
    AnsiString n = name;
    // Without a name the report shows the text belonging to the message id.
    if (n.empty() && messageId >= ZBMsg::PR_Archive) n = FWorker->ZipLoadStr(messageId);
    switch (FReportMode) {
    // Reports that would open a new item are dropped and those that advance one become ticks;
    // other kinds pass unchanged.
    case zrmTickOnly:
        if (kind == ZBProgress::NewEntry || kind == ZBProgress::TotalCount ||
            kind == ZBProgress::NewExtra)
            return;
        if (kind == ZBProgress::Step || kind == ZBProgress::EndEntry ||
            kind == ZBProgress::TotalSize || kind == ZBProgress::ExtraStep)
            kind = ZBProgress::Tick;
        break;
    // The copy's total size opens the side task and its steps advance it, so the main operation's
    // own entry and counts are left alone.
    case zrmAsExtra:
        if (kind == ZBProgress::NewEntry || kind == ZBProgress::TotalCount) return;
        if (kind == ZBProgress::Step)
            kind = ZBProgress::ExtraStep;
        else if (kind == ZBProgress::TotalSize)
            kind = ZBProgress::NewExtra;
        break;
    default: break;
    }
    FWorker->ReportProgress(kind, messageId, n, count);
}
