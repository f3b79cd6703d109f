/*
 * Indexes entries by name through two sets of hash chains over the same nodes, one on the exact
 * bytes and one on the case-folded name. Adding appends a node to its exact chain unless that name
 * is already held, then to its folded chain; lookups try the exact chain first. Nodes come from
 * blocks that Clear frees together. A held entry's name must not change: it is removed before a
 * rename and added again after it.
 */
#include "ZipBroker/ZBHash.h"

#include "ZipBroker/ZBCore.h"
#include "ZipBroker/ZBIRec.h"
#include "ZipBroker/ZBMatch.h"

#include <cassert>

namespace {

constexpr unsigned kPrimes[] = {61,    131,   257,   389,   521,   641,   769,   1031,
                                1283,  1543,  2053,  2579,  3593,  4099,  5147,  6151,
                                7177,  8209,  10243, 12289, 14341, 16411, 18433, 20483,
                                22521, 24593, 28687, 32771, 40961, 65537};
constexpr unsigned kMinBuckets = 61;
constexpr unsigned kMaxBuckets = 65537;
constexpr unsigned kDefaultBuckets = 1283;
constexpr unsigned kBigRequest = 12000;

}  // namespace

TZBDirHashList::~TZBDirHashList() { Clear(); }

// Below 12000 this takes the smallest listed prime not under the expected count, so 600 gives 641.
// From 12000 on it takes the largest one below it, so 20000 gives 18433 and 100000 gives 65537.
// Sizing empties the list, so it belongs before the first Add.
void TZBDirHashList::AutoSize(unsigned expected) {
    unsigned size = 0;
    if (expected < kBigRequest) {
        for (unsigned p : kPrimes)
            if (p >= expected) {
                size = p;
                break;
            }
    } else {
        for (unsigned p : kPrimes)
            if (p < expected) size = p;
    }
    SetSize(size ? size : expected);
}

// Nothing is rehashed: held nodes are dropped. A count of 0 leaves no buckets, a state in which
// lookups return nullptr and the next Add takes the default size.
void TZBDirHashList::SetSize(unsigned count) {
    Clear();
    if (!count) return;
    FBuckets.assign(std::min(std::max(count, kMinBuckets), kMaxBuckets), nullptr);
    FFoldBuckets.assign(FBuckets.size(), nullptr);
}

void TZBDirHashList::Clear() {
    for (Node* b : FBlocks) delete[] b;
    FBlocks.clear();
    FNextFree = -1;
    FHeld = 0;
    FBuckets.clear();
    FBuckets.shrink_to_fit();
    FFoldBuckets.clear();
    FFoldBuckets.shrink_to_fit();
}

// Nodes are taken from arrays that stay where they are, so the chain pointers remain valid while
// FBlocks grows.
TZBDirHashList::Node* TZBDirHashList::NewNode(TZBIRec* entry, uint32_t hash) {
    if (FBlocks.empty() || FNextFree >= kNodesPerBlock) {
        FBlocks.push_back(new Node[kNodesPerBlock]());
        FNextFree = 0;
    }
    Node* n = &FBlocks.back()[FNextFree++];
    n->Next = n->FoldNext = nullptr;
    n->Entry = entry;
    n->Hash = hash;
    n->FoldHash = 0;
    return n;
}

namespace {

// The top four bits are folded back into bits 4 to 7, which keeps the result below 2^28. For "AB",
// 0x41 becomes 0x410 + 0x42 = 0x452.
inline uint32_t HashStep(uint32_t h, uint32_t c) {
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    return g ? (h & 0x0FFFFFFFu) ^ (g >> 24) : h;
}

inline char Sep(char c) { return c == '/' ? '\\' : c; }

bool ExactSame(const AnsiString& a, const AnsiString& b) { return SameExactName(a, b); }

}  // namespace

uint32_t TZBDirHashList::HashOf(const AnsiString& name) const {
    // Over the exact bytes (as signed 8-bit values), so that names differing in case only
    // land apart; separators count as '\', the form of a displayed name.
    uint32_t h = 0;
    for (char c : name)
        h = HashStep(h,
                     static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(Sep(c)))));
    return h;
}

uint32_t TZBDirHashList::FoldHashOf(const AnsiString& name) const {
    // Plain ASCII hashes straight from the bytes, upper-cased and with '/' as '\', the form
    // NameKey gives: the same value without building the wide key.
    uint32_t h = 0;
    bool ascii = true;
    for (unsigned char c : name) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        h = HashStep(h, c == '/' ? '\\' : c >= 'a' && c <= 'z' ? c - 0x20 : c);
    }
    if (ascii) return h;
    // Leading ASCII bytes may have been hashed already; the wide key starts again from its first
    // character.
    h = 0;
    for (wchar_t c : NameKey(name, FOwner && FOwner->UseUTF8()))
        h = HashStep(h, static_cast<uint16_t>(c));
    return h;
}

// The cached hash holds until a rename clears zsbHashed. HashName may give the stored form with
// '/', which HashOf counts as '\', so the displayed name hashes alike.
uint32_t TZBDirHashList::HashOfEntry(TZBIRec* entry) const {
    if (!entry->TestStatusBit(zsbHashed)) entry->SetHash(HashOf(entry->HashName()));
    return entry->Hash();
}

bool TZBDirHashList::SameName(const AnsiString& a, const AnsiString& b) const {
    return NameCompare(a, b, FOwner && FOwner->UseUTF8()) == 0;
}

TZBIRec* TZBDirHashList::Add(TZBIRec* entry) {
    assert(entry);
    if (FBuckets.empty()) SetSize(kDefaultBuckets);
    Node* n = nullptr;
    TZBIRec* held = Insert(entry, HashOfEntry(entry), n);
    if (n) LinkFolded(n);
    return held;
}

void TZBDirHashList::AddAll(const std::vector<TZBIRec*>& entries) {
    if (FBuckets.empty()) SetSize(kDefaultBuckets);
    // Entries grouped by bucket (in their order within each): walking a bucket to check
    // for an equal name then finds its nodes in the cache instead of all over memory.
    const size_t n = entries.size(), size = FBuckets.size();
    // A counting sort by bucket: start[b] becomes the first place of bucket b in order. Three
    // entries in buckets 2, 0, 2 make start begin 0, 1, 1, 3 and order 1, 0, 2. Null entries are
    // not counted.
    std::vector<uint32_t> hashes(n), start(size + 1, 0), order(n);
    for (size_t i = 0; i < n; ++i)
        if (entries[i]) {
            hashes[i] = HashOfEntry(entries[i]);
            ++start[hashes[i] % size + 1];
        }
    for (size_t b = 0; b < size; ++b) start[b + 1] += start[b];
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i)
        if (entries[i]) order[next[hashes[i] % size]++] = static_cast<uint32_t>(i);
    // Indexed by input position, so the last loop can link in input order; null entries and
    // duplicates stay nullptr and are left out.
    std::vector<Node*> nodes(n, nullptr);
    for (size_t k = 0; k < start[size]; ++k)
        Insert(entries[order[k]], hashes[order[k]], nodes[order[k]]);
    // The folded chains keep the archive's order: a search by folded name finds the first.
    for (Node* node : nodes)
        if (node) LinkFolded(node);
}

TZBIRec* TZBDirHashList::Insert(TZBIRec* entry, uint32_t h, Node*& added) {
    added = nullptr;
    // link is the address of the pointer being followed, so at the chain's end it is where the new
    // node gets attached.
    Node** link = &FBuckets[h % FBuckets.size()];
    AnsiString name;
    bool haveName = false;
    for (; *link; link = &(*link)->Next) {
        if ((*link)->Hash != h) continue;
        TZBIRec* e = (*link)->Entry;
        if (!haveName) name = entry->FileName(), haveName = true;
        if (ExactSame(e->FileName(), name)) return e;
    }
    *link = added = NewNode(entry, h);
    ++FHeld;
    return nullptr;
}

void TZBDirHashList::LinkFolded(Node* node) {
    // Kept in the node so that Remove finds the folded chain without reading the name again.
    node->FoldHash = FoldHashOf(node->Entry->FileName());
    Node** link = &FFoldBuckets[node->FoldHash % FFoldBuckets.size()];
    while (*link) link = &(*link)->FoldNext;
    *link = node;
}

bool TZBDirHashList::Remove(TZBIRec* entry) {
    if (FBuckets.empty() || !entry) return false;
    auto unlink = [entry](Node** link) -> Node* {
        for (; *link; link = &(*link)->Next)
            if ((*link)->Entry == entry) {
                Node* n = *link;
                *link = n->Next;
                return n;
            }
        return nullptr;
    };
    // The node stays in its block until Clear; only the buckets forget it.
    Node* n = nullptr;
    // The cached hash leads straight to the bucket. If it is no longer valid, or the node is not
    // there, all buckets are searched for the entry's address.
    if (entry->TestStatusBit(zsbHashed)) n = unlink(&FBuckets[entry->Hash() % FBuckets.size()]);
    for (size_t b = 0; !n && b < FBuckets.size(); ++b) n = unlink(&FBuckets[b]);
    if (!n) return false;
    --FHeld;
    for (Node** link = &FFoldBuckets[n->FoldHash % FFoldBuckets.size()]; *link;
         link = &(*link)->FoldNext)
        if (*link == n) {
            *link = n->FoldNext;
            break;
        }
    return true;
}

TZBIRec* TZBDirHashList::FindExact(const AnsiString& name) {
    if (FBuckets.empty()) return nullptr;
    uint32_t h = HashOf(name);
    for (Node* n = FBuckets[h % FBuckets.size()]; n; n = n->Next)
        if (n->Hash == h && ExactSame(n->Entry->FileName(), name)) return n->Entry;
    return nullptr;
}

TZBIRec* TZBDirHashList::FindOther(const AnsiString& name, const TZBIRec* except) {
    if (FBuckets.empty()) return nullptr;
    // When the exact name belongs to except itself, the folded chain may still hold another entry
    // that differs only in case.
    if (TZBIRec* e = FindExact(name))
        if (e != except) return e;
    uint32_t h = FoldHashOf(name);
    for (Node* n = FFoldBuckets[h % FFoldBuckets.size()]; n; n = n->FoldNext)
        if (n->Entry != except && n->FoldHash == h && SameName(n->Entry->FileName(), name))
            return n->Entry;
    return nullptr;
}

TZBIRec* TZBDirHashList::Find(const AnsiString& name) {
    if (FBuckets.empty()) return nullptr;
    // The list holds each exact name once, so the folded chain offers distinct names.
    auto pick = zname::MakePick<TZBIRec*>(
        [](TZBIRec* a, TZBIRec* b) { return ExactSame(a->FileName(), b->FileName()); });
    // With "Readme.txt" and "README.TXT" held, "README.TXT" selects its own entry, while
    // "readme.txt" matches both by case only and gives nullptr.
    if (TZBIRec* e = FindExact(name)) pick.Offer(e, zname::Exact);
    if (!pick.Decided()) {
        uint32_t h = FoldHashOf(name);
        for (Node* n = FFoldBuckets[h % FFoldBuckets.size()]; n; n = n->FoldNext)
            if (n->FoldHash == h && SameName(n->Entry->FileName(), name))
                pick.Offer(n->Entry, zname::CaseOnly);
    }
    return pick.Found() ? pick.Result() : nullptr;
}
