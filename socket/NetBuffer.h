// Send buffer: a queue of fixed-size chunks; emptied chunks are recycled through a free list.
#pragma once

#include "base/Classes.h"
#include "base/SyncObjs.h"

constexpr int NetDefaultBufSize = 1460;

class TNetBuffer : public TObject {
public:
    explicit TNetBuffer(int BufSize);
    ~TNetBuffer() override;
    const char* ClassName() const override { return "TNetBuffer"; }
    void SetBufSize(int ByteCount);
    int Write(const void* Data, int Len) { return Write(Data, 0, Len); }
    int Write(const void* Data, int Offset, int Len);
    int Read(void* Data, int Len);
    // Pointer to the first unread byte (nullptr when none), Len := unread count.
    char* Peek(int& Len);
    // Unread count, Data := the first unread byte; 0 with Data untouched when none.
    int Peek(void*& Data);
    int Remove(int Len);
    int GetBufUsed() const { return FWrCount - FRdCount; }
    int Size() const { return FSize; }
    static void* IncPtr(void* P, int N) { return static_cast<char*>(P) + N; }

    TNetBuffer* Next = nullptr;
    TNetBuffer* Prev = nullptr;

private:
    char* FData = nullptr;
    int FSize = 0;
    int FWrCount = 0;
    int FRdCount = 0;
};

class TNetBufferLinkedList : public TObject {
public:
    ~TNetBufferLinkedList() override;
    const char* ClassName() const override { return "TNetBufferLinkedList"; }
    void AddToListHead(TNetBuffer* Buf);
    void AddToListTail(TNetBuffer* Buf);
    TNetBuffer* RemoveFromListHead();
    TNetBuffer* Head = nullptr;
    TNetBuffer* Tail = nullptr;
};

class TNetBufferHandler : public TComponent {
public:
    explicit TNetBufferHandler(TComponent* AOwner);
    ~TNetBufferHandler() override;
    const char* ClassName() const override { return "TNetBufferHandler"; }

    void Lock() { FLock.Enter(); }
    void UnLock() { FLock.Leave(); }
    TNetBuffer* GetBuffer();
    void Write(const void* Data, int Len) { Write(Data, 0, Len); }
    void Write(const void* Data, int Offset, int Len);
    char* Peek(int& Len);
    // Unread count of the first chunk, Data := its first unread byte; 0 when none.
    int Peek(void*& Data);
    // Throws Exception for a negative length or an empty queue.
    void Remove(int Len);
    bool IsEmpty() const;
    void DeleteAllData();
    int GetBufSize() const { return FBufSize; }
    void SetBufSize(int v) { FBufSize = v; }
    TNetBufferLinkedList& InUseList() { return FInUseList; }
    TNetBufferLinkedList& FreeList() { return FFreeList; }

private:
    TNetBufferLinkedList FInUseList;
    TNetBufferLinkedList FFreeList;
    int FBufSize = NetDefaultBufSize;
    TCriticalSection FLock;
};
