/*
 * Queues bytes in a list of chunks: writes fill the tail and open further chunks as needed, while
 * Peek and Remove work on the head, so bytes leave in the order they came. Emptied chunks move to
 * a free list, from which GetBuffer takes before allocating. Within a chunk, the bytes between the
 * read and write counts are the unread ones. The queue operations do not take the lock themselves,
 * so callers that share a handler between threads hold Lock around them, and for as long as they
 * use a peeked pointer.
 */
#include "socket/NetBuffer.h"

#include <cstring>

TNetBuffer::TNetBuffer(int BufSize) { SetBufSize(BufSize); }

TNetBuffer::~TNetBuffer() { delete[] FData; }

void TNetBuffer::SetBufSize(int ByteCount) {
    if (ByteCount < 1) ByteCount = NetDefaultBufSize;
    // A new chunk has FSize 0, so the constructor's call gets past this test and allocates.
    if (ByteCount == FSize) return;
    if (FWrCount != FRdCount) {
        // Keep what fits of the held data; the socket never shrinks a chunk holding data.
        char* n = new char[ByteCount];
        int keep = FWrCount < ByteCount ? FWrCount : ByteCount;
        // Copies from the start of the chunk, bytes already read included, so that FRdCount still
        // points at the same byte.
        std::memcpy(n, FData, keep);
        delete[] FData;
        FData = n;
        FWrCount = keep;
        if (FRdCount > FWrCount) FRdCount = FWrCount;
    } else {
        delete[] FData;
        FData = new char[ByteCount];
        FWrCount = FRdCount = 0;
    }
    FSize = ByteCount;
}

int TNetBuffer::Write(const void* Data, int Offset, int Len) {
    // Space freed by reading is not reused until the chunk is empty: with size 10, 8 written and 5
    // read, the room is 2.
    int room = FSize - FWrCount;
    if (room <= 0 || Len <= 0) return 0;
    int n = Len < room ? Len : room;
    std::memcpy(FData + FWrCount, static_cast<const char*>(Data) + Offset, n);
    FWrCount += n;
    return n;
}

int TNetBuffer::Read(void* Data, int Len) {
    int unread = FWrCount - FRdCount;
    if (unread <= 0 || Len <= 0) return 0;
    int n = Len < unread ? Len : unread;
    std::memcpy(Data, FData + FRdCount, n);
    FRdCount += n;
    // Once all is read, both counts return to 0 and the whole chunk can be written again.
    if (FRdCount == FWrCount) FRdCount = FWrCount = 0;
    return n;
}

char* TNetBuffer::Peek(int& Len) {
    Len = FWrCount - FRdCount;
    if (Len <= 0) {
        Len = 0;
        return nullptr;
    }
    return FData + FRdCount;
}

int TNetBuffer::Peek(void*& Data) {
    const int unread = FWrCount - FRdCount;
    if (unread <= 0) return 0;
    Data = FData + FRdCount;
    return unread;
}

int TNetBuffer::Remove(int Len) {
    int unread = FWrCount - FRdCount;
    if (Len <= 0 || unread <= 0) return 0;
    int n = Len < unread ? Len : unread;
    FRdCount += n;
    if (FRdCount == FWrCount) FRdCount = FWrCount = 0;
    return n;
}

TNetBufferLinkedList::~TNetBufferLinkedList() {
    TNetBuffer* b = Head;
    while (b) {
        // Next must be read before the chunk is deleted. The list owns the chunks still linked in
        // it.
        TNetBuffer* n = b->Next;
        delete b;
        b = n;
    }
}

void TNetBufferLinkedList::AddToListHead(TNetBuffer* Buf) {
    Buf->Prev = nullptr;
    Buf->Next = Head;
    if (Head)
        Head->Prev = Buf;
    else
        Tail = Buf;
    Head = Buf;
}

void TNetBufferLinkedList::AddToListTail(TNetBuffer* Buf) {
    Buf->Next = nullptr;
    Buf->Prev = Tail;
    if (Tail)
        Tail->Next = Buf;
    else
        Head = Buf;
    Tail = Buf;
}

TNetBuffer* TNetBufferLinkedList::RemoveFromListHead() {
    TNetBuffer* b = Head;
    if (!b) return nullptr;
    Head = b->Next;
    if (Head)
        Head->Prev = nullptr;
    else
        Tail = nullptr;
    // The chunk keeps its old links. Both AddToList methods overwrite them, so it can go straight
    // into another list.
    return b;
}

TNetBufferHandler::TNetBufferHandler(TComponent* AOwner) : TComponent(AOwner) {}

TNetBufferHandler::~TNetBufferHandler() = default;

TNetBuffer* TNetBufferHandler::GetBuffer() {
    TNetBuffer* b = FFreeList.RemoveFromListHead();
    // FBufSize applies only to new chunks; recycled ones keep the size they had.
    if (!b) b = new TNetBuffer(FBufSize);
    FInUseList.AddToListTail(b);
    return b;
}

void TNetBufferHandler::Write(const void* Data, int Offset, int Len) {
    if (Len <= 0) return;
    TNetBuffer* b = FInUseList.Tail ? FInUseList.Tail : GetBuffer();
    int done = b->Write(Data, Offset, Len);
    // With empty lists and 1460-byte chunks, 3000 bytes are stored as 1460, 1460 and 80.
    while (done < Len) {
        b = GetBuffer();
        done += b->Write(Data, Offset + done, Len - done);
    }
}

char* TNetBufferHandler::Peek(int& Len) {
    if (!FInUseList.Head) {
        Len = 0;
        return nullptr;
    }
    return FInUseList.Head->Peek(Len);
}

int TNetBufferHandler::Peek(void*& Data) {
    return FInUseList.Head ? FInUseList.Head->Peek(Data) : 0;
}

void TNetBufferHandler::Remove(int Len) {
    if (Len < 0) throw Exception("TNetBufferHandler.Remove: Invalid Len " + IntToStr(Len));
    if (!FInUseList.Head) throw Exception("TNetBufferHandler.Remove: nothing to remove");
    TNetBuffer* h = FInUseList.Head;
    // Takes bytes from the first chunk only and does not carry a larger Len into the next, so Len
    // should come from a preceding Peek.
    h->Remove(Len);
    if (h->GetBufUsed() == 0) {
        FInUseList.RemoveFromListHead();
        FFreeList.AddToListHead(h);
    }
}

bool TNetBufferHandler::IsEmpty() const {
    return !FInUseList.Head || FInUseList.Head->GetBufUsed() == 0;
}

void TNetBufferHandler::DeleteAllData() {
    while (TNetBuffer* b = FInUseList.RemoveFromListHead()) {
        // Resets the counts, so the chunk has its full room when GetBuffer hands it out again.
        b->Remove(b->GetBufUsed());
        FFreeList.AddToListHead(b);
    }
}
