// Which entry a plain name selects, decided once for the engine and the component.
//
// An archive may hold names that differ only in letter case (a case-sensitive file system
// gives them); each is an entry of its own. A name given without wildcards selects:
//   1. the entry of exactly that name ('/' and '\' count as one; an archive holding one name
//      twice offers both, and the road says whether it takes the first or each);
//   2. else the entry whose name differs from it only in case, when one name does;
//   3. else nothing: several names differ from it only in case, and it cannot tell them
//      apart.
// Wildcard specs are no names: they keep matching whatever the case.
//
// Each side compares names in its own text form and offers the entries alike; the choice is
// made here, and so is the reading of a spec list into its names and wildcard specs.
// Plain C++ with no dependency on the rest of the project, like ZERecords.h.
#ifndef ZE_NAMEPICK_H
#define ZE_NAMEPICK_H

#include <stddef.h>

#include <string>
#include <vector>

namespace zname {

// How an entry's name is like the name sought.
enum Likeness {
    Unlike = 0,
    CaseOnly = 1,
    Exact = 2
};

// Collects the entries offered and answers which one the name selects. SameName(a, b) tells
// whether two offered entries have exactly the same name (one name held twice).
template <class Item, class SameName> class TNamePick {
public:
    explicit TNamePick(SameName same) : FSame(same) {}

    // Entries come in the archive's order.
    void Offer(const Item& item, Likeness how) {
        if (how == Exact) {
            if (!FHaveExact) FExact = item, FHaveExact = true;
        } else if (how == CaseOnly) {
            if (!FHaveFolded)
                FFolded = item, FHaveFolded = true;
            else if (!FSeveral && !FSame(FFolded, item))
                FSeveral = true;
        }
    }
    // Once an exact name is offered no later offer changes the answer.
    bool Decided() const { return FHaveExact; }
    bool Found() const { return FHaveExact || (FHaveFolded && !FSeveral); }
    // The entry selected; meaningful only when Found.
    const Item& Result() const { return FHaveExact ? FExact : FFolded; }
    // Names that differ only in case, none exact: the name selects none of them.
    bool Ambiguous() const { return !FHaveExact && FSeveral; }
    // The entry was taken although its case differs.
    bool ByCase() const { return !FHaveExact && Found(); }

private:
    SameName FSame;
    Item FExact{}, FFolded{};
    bool FHaveExact = false, FHaveFolded = false, FSeveral = false;
};

template <class Item, class SameName> TNamePick<Item, SameName> MakePick(SameName same) {
    return TNamePick<Item, SameName>(same);
}

// The index among count entries that a name selects, or -1. likeness(i) tells how entry i's
// name is like the name sought; sameName(i, k) whether entries i and k have the same name.
template <class Like, class SameName>
ptrdiff_t PickIndex(size_t count, Like likeness, SameName sameName, bool* ambiguous = nullptr) {
    auto pick = MakePick<size_t>(sameName);
    for (size_t i = 0; i < count && !pick.Decided(); ++i) pick.Offer(i, likeness(i));
    if (ambiguous) *ambiguous = pick.Ambiguous();
    return pick.Found() ? static_cast<ptrdiff_t>(pick.Result()) : -1;
}

// ---- spec lists ----
//
// A spec list is a list of items separated by '|'; blanks around an item are no part of
// it. An item holding '*' or '?' is a wildcard spec, which each side matches by its own rules;
// any other item is a plain name, in which separators before the name are no part of it
// either ("\a.txt" and "/a.txt" seek a.txt, as extraction reads them). Every item selects on
// its own: a plain name in a list selects just what it selects alone.

template <class Str> bool IsWildSpec(const Str& item) {
    typedef typename Str::value_type Ch;
    const Ch wild[] = {Ch('*'), Ch('?'), Ch(0)};
    return item.find_first_of(wild) != Str::npos;
}

// Tells the bytes of a narrow text that begin a two-byte character, whose second byte may be
// a '|' that does not end the item. Wide and UTF-8 text have none.
struct NoLeadBytes {
    template <class Ch> bool operator()(Ch) const { return false; }
};

// A text without the blanks around it: blanks around a name or item are no part of it, on
// every road; any other character (a tab) is.
template <class Str> Str TrimBlanks(const Str& text) {
    typedef typename Str::value_type Ch;
    size_t a = 0, b = text.size();
    while (a < b && text[a] == Ch(' ')) ++a;
    while (b > a && text[b - 1] == Ch(' ')) --b;
    return text.substr(a, b - a);
}

// Where the item that starts at at ends: its '|', or the end of the text.
template <class Str, class IsLead> size_t ItemEnd(const Str& specs, size_t at, IsLead isLead) {
    typedef typename Str::value_type Ch;
    while (at < specs.size() && specs[at] != Ch('|'))
        at += isLead(specs[at]) && at + 1 < specs.size() ? 2 : 1;
    return at;
}

// Whether a text is a list of more than one item (empty ones too).
template <class Str, class IsLead = NoLeadBytes>
bool IsSpecList(const Str& specs, IsLead isLead = IsLead()) {
    return ItemEnd(specs, 0, isLead) < specs.size();
}

// The items of a list in order, each without the blanks around it; empty items are dropped.
template <class Str, class IsLead = NoLeadBytes>
std::vector<Str> SpecItems(const Str& specs, IsLead isLead = IsLead()) {
    std::vector<Str> items;
    size_t at = 0;
    while (at < specs.size()) {
        const size_t bar = ItemEnd(specs, at, isLead);
        const Str item = TrimBlanks(specs.substr(at, bar - at));
        if (!item.empty()) items.push_back(item);
        at = bar + 1;
    }
    return items;
}

// The name a plain item seeks; empty when it names nothing.
template <class Str> Str PlainName(const Str& item) {
    typedef typename Str::value_type Ch;
    size_t a = 0, b = item.size();
    while (b > a && item[b - 1] == Ch(' ')) --b;
    while (a < b && (item[a] == Ch(' ') || item[a] == Ch('\\') || item[a] == Ch('/'))) ++a;
    return item.substr(a, b - a);
}

// Hands each item of a list to onName (a plain name, as PlainName reads it) or to onWild (a
// wildcard spec); items that name nothing are passed over. Answers whether any item was
// handed on: a text whose items all name nothing ("", "|", blanks, separators alone) names
// nothing, and selects nothing on any road; it never stands for "everything".
template <class Str, class OnName, class OnWild, class IsLead = NoLeadBytes>
bool ReadSpecs(const Str& specs, OnName onName, OnWild onWild, IsLead isLead = IsLead()) {
    bool named = false;
    for (const Str& item : SpecItems(specs, isLead)) {
        if (IsWildSpec(item)) {
            onWild(item);
            named = true;
        } else {
            Str name = PlainName(item);
            if (!name.empty()) {
                onName(name);
                named = true;
            }
        }
    }
    return named;
}

template <class Str, class IsLead = NoLeadBytes>
bool NamesNothing(const Str& specs, IsLead isLead = IsLead()) {
    return !ReadSpecs(
        specs, [](const Str&) {}, [](const Str&) {}, isLead);
}

// Whether any item of a list selects: nameSelects(name) for a plain name, wildMatches(spec) for
// a wildcard spec.
template <class Str, class NameSelects, class WildMatches, class IsLead = NoLeadBytes>
bool AnySelects(const Str& specs, NameSelects nameSelects, WildMatches wildMatches,
                IsLead isLead = IsLead()) {
    bool hit = false;
    ReadSpecs(
        specs, [&](const Str& name) { hit = hit || nameSelects(name); },
        [&](const Str& spec) { hit = hit || wildMatches(spec); }, isLead);
    return hit;
}

}  // namespace zname

#endif
