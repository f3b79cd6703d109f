// Name index of an open archive's entries. An archive may hold names that differ in case
// only: each is its own entry. The index hashes the exact bytes ('/' and '\' counted as one);
// a second chain per bucket, over the case-folded form (NameCompare), offers the names that
// differ in case, and the choice between them is ZENamePick.h's. The list never owns the
// entries.
#pragma once

#include "base/Classes.h"

class TZBIRec;
class TZBCore;

class TZBDirHashList : public TObject {
public:
    explicit TZBDirHashList(TZBCore* owner) : FOwner(owner) {}
    ~TZBDirHashList() override;
    const char* ClassName() const override { return "TZBDirHashList"; }

    void AutoSize(unsigned expected);
    void SetSize(unsigned count);
    // Adds the entry; returns the entry already held under exactly the same name (then
    // nothing is added), or nullptr when the entry was added.
    TZBIRec* Add(TZBIRec* entry);
    // Adds each entry in turn as Add does (the first of equal names is held), bucket by
    // bucket, so that a bucket's nodes lie side by side.
    void AddAll(const std::vector<TZBIRec*>& entries);
    // The entry the name selects (ZENamePick.h): that of exactly the name, else the one
    // whose name differs only in case; nullptr when none does, or several names do.
    TZBIRec* Find(const AnsiString& name);
    TZBIRec* FindExact(const AnsiString& name);
    // Takes the entry out (before its name changes; it is added again under the new one).
    // false when it was not held.
    bool Remove(TZBIRec* entry);
    // An entry other than except whose name equals name ignoring case (NameCompare);
    // nullptr when the list holds none.
    TZBIRec* FindOther(const AnsiString& name, const TZBIRec* except);
    // Entries held: one of a name held twice is not.
    size_t Held() const { return FHeld; }
    void Clear();
    bool IsEmpty() const { return FBuckets.empty(); }
    unsigned Size() const { return static_cast<unsigned>(FBuckets.size()); }
    int BlockCount() const { return static_cast<int>(FBlocks.size()); }

    // The hash of a name as the list takes it (exact bytes), and of its case-folded form.
    uint32_t HashOf(const AnsiString& name) const;
    uint32_t FoldHashOf(const AnsiString& name) const;
    uint32_t HashOfEntry(TZBIRec* entry) const;
    bool SameName(const AnsiString& a, const AnsiString& b) const;

private:
    // The hash is kept beside the entry: a walk along a bucket then touches only its nodes.
    struct Node {
        Node* Next;      // chain of the exact hash
        Node* FoldNext;  // chain of the folded hash
        TZBIRec* Entry;
        uint32_t Hash;
        uint32_t FoldHash;
    };
    static constexpr int kNodesPerBlock = 511;
    Node* NewNode(TZBIRec* entry, uint32_t hash);
    TZBIRec* Insert(TZBIRec* entry, uint32_t h, Node*& added);
    void LinkFolded(Node* node);

    std::vector<Node*> FBlocks;
    int FNextFree = -1;
    size_t FHeld = 0;
    TZBCore* FOwner;
    std::vector<Node*> FBuckets;
    std::vector<Node*> FFoldBuckets;  // same count as FBuckets
};
