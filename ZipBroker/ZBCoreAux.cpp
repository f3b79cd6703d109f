// The progress record and the stream pipes of the core.
#include "ZipBroker/ZBCore.h"

namespace {

// Rounds down: 199 of 200 gives 99, so 100 appears only once pos reaches size. The early return
// keeps a zero size out of the division.
int Percent(int64_t pos, int64_t size) {
    if (pos <= 0 || size <= 0) return 0;
    return static_cast<int>((100 * pos) / size);
}

// Packs the local time in MS-DOS form, date in the high word and time in the low; a failed
// SystemTimeToFileTime leaves both words 0.
uint32_t DosNow() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    FILETIME ft;
    WORD d = 0, t = 0;
    if (SystemTimeToFileTime(&st, &ft)) FileTimeToDosDateTime(&ft, &d, &t);
    return (uint32_t(d) << 16) | t;
}

}  // namespace

// ---- TProgDetails ------------------------------------------------------------------------------

int TProgDetails::GetItemPercent() const { return Percent(FItemPosition, FItemSize); }
int TProgDetails::GetTotalPercent() const { return Percent(FTotalPosition, FTotalSize); }

void TProgDetails::Clear() {
    FKind = EndOfItem;
    FDelta = 0;
    FTotalCount = 0;
    FWritten = 0;
    FTotalSize = 0;
    FTotalPosition = 0;
    FItemSize = 0;
    FItemPosition = 0;
    FItemName.clear();
    FItemNumber = 0;
}

// ---- TZBPipeImp ----------------------------------------------------------------------------------

TZBPipeImp::TZBPipeImp() : FDOSDate(DosNow()) {}

TZBPipeImp::~TZBPipeImp() {
    if (FOwnsStream) delete FStream;
}

void TZBPipeImp::SetFileName(const AnsiString& v) {
    if (v != FFileName) FFileName = v;
}

// Cuts v to the stream's length: 150 on a 100-byte stream becomes 100. Without a stream a new
// value ends as 0.
void TZBPipeImp::SetSize(uint32_t v) {
    if (v == FSize) return;
    if (!FStream) {
        FSize = 0;
        return;
    }
    const int64_t ssize = FStream->Size();
    FSize = int64_t(v) <= ssize ? v : static_cast<uint32_t>(ssize);
}

void TZBPipeImp::SetStream(TStream* v) {
    if (v == FStream) return;
    // Null deletes the held stream whatever FOwnsStream says, which is why ReleaseStream tests
    // ownership before passing it.
    if (!v) delete FStream;
    FStream = v;
    if (v) {
        FSize = static_cast<uint32_t>(v->Size());
        v->SetPosition(0);
    }
}

// ---- TZBPipeListImp ------------------------------------------------------------------------------

TZBPipeListImp::~TZBPipeListImp() { Clear(); }

// The bound is ZBMaxPipes, not the current count, so Pipe and SetPipe can grow the list to reach
// i.
void TZBPipeListImp::CheckIndex(int i) const {
    if (i < 0 || i >= ZBMaxPipes) throw EZipBroker(ZBMsg::GE_RangeError, {i, ZBMaxPipes - 1});
}

TZBPipe* TZBPipeListImp::At(int i) const {
    return (i >= 0 && i < FList.Count()) ? static_cast<TZBPipe*>(FList.Get(i)) : nullptr;
}

// Creates on first use: Pipe(3) on an empty list makes four slots, of which only the last holds an
// object. The list keeps ownership.
TZBPipe* TZBPipeListImp::Pipe(int i) {
    CheckIndex(i);
    while (FList.Count() <= i) FList.Add(nullptr);
    TZBPipe* p = At(i);
    if (!p) {
        p = new TZBPipeImp();
        FList.Put(i, p);
    }
    return p;
}

void TZBPipeListImp::SetCount(int n) {
    if (n > ZBMaxPipes) CheckIndex(n - 1);
    while (FList.Count() < n) FList.Add(nullptr);
}

void TZBPipeListImp::SetPipe(int i, TZBPipe* p) {
    CheckIndex(i);
    while (FList.Count() <= i) FList.Add(nullptr);
    TZBPipe* old = At(i);
    // Storing the same pipe again must not delete it, or the slot would hold a dangling pointer.
    if (old && old != p) delete old;
    FList.Put(i, p);
}

int TZBPipeListImp::Add(TStream* s, const AnsiString& name, bool owns) {
    const int i = Count();
    TZBPipe* p = Pipe(i);
    p->SetStream(s);
    p->SetOwnsStream(owns);
    p->SetFileName(name);
    return i;
}

void TZBPipeListImp::Clear() {
    for (int i = 0; i < FList.Count(); ++i) delete At(i);
    FList.Clear();
}

// Hands over the pointers without copying pipes; clearing FList here, not through Clear(), leaves
// each pipe with one owner.
void TZBPipeListImp::MoveTo(TZBPipeListImp* other) {
    if (!other || other == this) return;
    other->Clear();
    for (int i = 0; i < FList.Count(); ++i) other->FList.Add(FList.Get(i));
    FList.Clear();
}

bool TZBPipeListImp::HasStream(int i) const {
    TZBPipe* p = At(i);
    return p && p->GetStream() != nullptr;
}

void TZBPipeListImp::ReleaseStream(int i) {
    TZBPipe* p = At(i);
    if (p && p->GetOwnsStream()) p->SetStream(nullptr);
}
