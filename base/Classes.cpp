/*
 * Implements the run-time class layer: class tables searched by name, conversion of property
 * values, and the base objects that use them. Property values pass through the props converters,
 * which throw EConvertError on a wrong kind. Components form an owner tree: the owner frees its
 * children, indexes their names and passes insertions and removals on to siblings, while free
 * links carry the news of a destruction between linked components. Objects are meant to go through
 * FreeObj, so that BeforeDestruction runs while they are whole. String lists and collections hold
 * back change reports while an update is under way.
 */
#include "base/Classes.h"

#include "base/LoadBudget.h"
#include "base/ReadUndo.h"
#include "base/Streams.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

bool TObject::ClassNameIs(const char* name) const { return SameText(ClassName(), name); }

// BeforeDestruction runs ahead of delete because virtual calls still reach the most derived class
// there; inside the base destructors they no longer would. Null is accepted, so callers can free
// empty slots without a test.
void FreeObj(TObject* o) {
    if (!o) return;
    o->BeforeDestruction();
    delete o;
}

// ---- class tables --------------------------------------------------------------------------

int EnumValueOf(const TEnumNames& names, const AnsiString& name, const char* propName) {
    // The position in the table is the enum value, and null entries are positions without a name.
    // With "a", null, "b" in the table, the text B gives 2.
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] && SameText(names[i], name)) return static_cast<int>(i);
    throw EConvertError(Format("Invalid property value %s for %s", name, propName));
}

const TPropInfo* TClassInfo::FindProp(const AnsiString& name) const {
    // The walk goes from the class up to its ancestors, so a property declared again in a derived
    // class hides the inherited one. FindMethod and FindField follow the same rule.
    for (const TClassInfo* c = this; c; c = c->Parent)
        for (const TPropInfo& p : c->Props)
            if (SameText(p.Name, name)) return &p;
    return nullptr;
}

const TMethodInfo* TClassInfo::FindMethod(const AnsiString& name) const {
    for (const TClassInfo* c = this; c; c = c->Parent)
        for (const TMethodInfo& m : c->Methods)
            if (SameText(m.Name, name)) return &m;
    return nullptr;
}

const TFieldInfo* TClassInfo::FindField(const AnsiString& name) const {
    for (const TClassInfo* c = this; c; c = c->Parent)
        for (const TFieldInfo& f : c->Fields)
            if (SameText(f.Name, name)) return &f;
    return nullptr;
}

bool TClassInfo::InheritsFrom(const TClassInfo* other) const {
    // The walk starts at this, so a class counts as inheriting from itself. Tables are compared by
    // address, which relies on one table per class.
    for (const TClassInfo* c = this; c; c = c->Parent)
        if (c == other) return true;
    return false;
}

namespace {
// A function static is built at the first call, whichever unit registers first. Keys are
// upper-cased names, so lookups ignore case; values are bare pointers, so a registered table must
// outlive its use here.
std::map<AnsiString, const TClassInfo*>& ClassRegistry() {
    static std::map<AnsiString, const TClassInfo*> r;
    return r;
}
}  // namespace

void RegisterComponentClass(const TClassInfo& info) {
    // A later registration under the same name replaces the earlier one.
    ClassRegistry()[UpperCase(info.Name)] = &info;
}

const TClassInfo* FindClassInfo(const AnsiString& name) {
    auto it = ClassRegistry().find(UpperCase(name));
    return it == ClassRegistry().end() ? nullptr : it->second;
}

namespace {
std::map<AnsiString, AnsiString>& PaletteRegistry() {
    static std::map<AnsiString, AnsiString> r;
    return r;
}
}  // namespace

void RegisterComponents(const AnsiString& page, const std::vector<const TClassInfo*>& classes) {
    for (const TClassInfo* c : classes) {
        if (!c) continue;
        RegisterComponentClass(*c);
        PaletteRegistry()[UpperCase(c->Name)] = page;
    }
}

AnsiString PalettePageOf(const AnsiString& className) {
    auto it = PaletteRegistry().find(UpperCase(className));
    return it == PaletteRegistry().end() ? AnsiString() : it->second;
}

namespace props {

AnsiString ValueText(const TPropValue& v) {
    switch (v.K) {
    case TPropValue::pvInt: return IntToStr(v.Int);
    case TPropValue::pvFloat: return FloatToStrF2(v.Float, 4);
    // Sets come out in brackets, such as [a, b], and an empty one as []. Kinds without a case of
    // their own show Str as it stands.
    case TPropValue::pvSet: {
        AnsiString s = "[";
        for (size_t i = 0; i < v.Items.size(); ++i) s += (i ? ", " : "") + v.Items[i];
        return s + "]";
    }
    default: return v.Str;
    }
}

int64_t AsInt(const TPropValue& v, const AnsiString& name) {
    if (v.K != TPropValue::pvInt)
        throw EConvertError(Format("Invalid property value %s for %s", ValueText(v), name));
    return v.Int;
}

long double AsFloat(const TPropValue& v, const AnsiString& name) {
    // An integer is widened, so 3 serves where 3.0 is meant. AsInt makes no such allowance for a
    // float.
    if (v.K == TPropValue::pvInt) return static_cast<long double>(v.Int);
    if (v.K != TPropValue::pvFloat)
        throw EConvertError(Format("Invalid property value %s for %s", ValueText(v), name));
    return v.Float;
}

AnsiString AsString(const TPropValue& v, const AnsiString& name) {
    if (v.K != TPropValue::pvString && v.K != TPropValue::pvIdent)
        throw EConvertError(Format("Invalid property value %s for %s", ValueText(v), name));
    return v.Str;
}

void ReadBinary(const TPropValue& v, const AnsiString& name,
                const std::function<void(TStream*)>& read) {
    if (v.K != TPropValue::pvBinary && v.K != TPropValue::pvString)
        throw EConvertError(Format("Invalid property value %s for %s", ValueText(v), name));
    // Read in place: the value's bytes are not copied once more.
    struct TValueStream : TCustomMemoryStream {
        // The stream looks straight into v.Str, so it is valid only while read runs and must not
        // be kept. The const_cast goes with the Write below, which throws instead of changing the
        // bytes.
        explicit TValueStream(const AnsiString& s) {
            SetPointer(const_cast<char*>(s.data()), int64_t(s.size()));
        }
        int32_t Write(const void*, int32_t) override { throw EWriteError(SysConst::SWriteError); }
    } s(v.Str);
    read(&s);
}

bool AsBool(const TPropValue& v, const AnsiString& name) {
    // Only the identifiers True and False count, in any letter case; a string value "True" or the
    // number 1 is refused.
    if (v.K == TPropValue::pvIdent) {
        if (SameText(v.Str, "True")) return true;
        if (SameText(v.Str, "False")) return false;
    }
    throw EConvertError(Format("Invalid property value %s for %s", ValueText(v), name));
}

uint64_t AsSetBits(const TPropValue& v, const TEnumNames& names, const AnsiString& name) {
    if (v.K != TPropValue::pvSet)
        throw EConvertError(Format("Invalid property value %s for %s", ValueText(v), name));
    uint64_t bits = 0;
    for (const AnsiString& item : v.Items) {
        int e = EnumValueOf(names, item, name.c_str());
        // The result has 64 bits, so a position of 64 or more cannot be shifted in. Names at
        // positions 0 and 2 give 1 | 4 = 5; a repeated name changes nothing and an empty set gives
        // 0.
        if (e >= 64) throw EConvertError(Format("Invalid property value %s for %s", item, name));
        bits |= uint64_t(1) << e;
    }
    return bits;
}

}  // namespace props

// ---- TPersistent ---------------------------------------------------------------------------

const TClassInfo& TPersistent::StaticClassInfo() {
    // Built at first use. A derived class's table calls its parent's StaticClassInfo in its
    // initializer, so the parent's table exists before the child points to it.
    static const TClassInfo ci{"TPersistent", nullptr, nullptr, {}, {}, {}};
    return ci;
}

// A read in progress may hold work on this object (a reference to fill in): it is dropped.
TPersistent::~TPersistent() { ReaderObjectGone(this); }

void TPersistent::Assign(TPersistent* source) {
    // An override of Assign handles the sources it knows and passes the rest here, where the
    // source is asked to copy itself out through AssignTo. If neither side knows the other, the
    // base AssignTo throws. For a null source AssignTo is called on this object itself, which is
    // how the message comes to say nil.
    if (source) {
        source->AssignTo(this);
        return;
    }
    AssignTo(this);
}

void TPersistent::AssignTo(TPersistent* dest) {
    const char* src = this == dest ? "nil" : ClassName();
    throw EConvertError(Format("Cannot assign a %s to a %s", src, dest->ClassName()));
}

// ---- TComponent ----------------------------------------------------------------------------

namespace {
// Removes one occurrence of x, looking from the back: components are mostly freed last first,
// so this is constant time on the common road.
template <class T> bool EraseFromBack(std::vector<T*>& v, T* x) {
    for (size_t i = v.size(); i-- > 0;) {
        if (v[i] == x) {
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

// "Left" and "Top" of a non-visual component: the halves of its design information.
TPropInfo DesignHalf(const char* name, int shift) {
    return props::Custom(name, [name, shift](TPersistent* o, const TPropValue& v) {
        int64_t x = props::AsInt(v, name);
        // Signed and unsigned spellings of 16 bits are both accepted and end as the same bits: -1
        // and 65535 become 0xFFFF. Top = 16, with shift 16, puts 0x0010 in the upper half and
        // leaves the lower half alone.
        if (x < -32768 || x > 65535)
            throw EConvertError(
                Format("Invalid property value %s for %s", props::ValueText(v), AnsiString(name)));
        auto& c = dynamic_cast<TComponent&>(*o);
        uint32_t info = static_cast<uint32_t>(c.DesignInfo());
        info = (info & ~(0xFFFFu << shift)) | (uint32_t(x & 0xFFFF) << shift);
        c.SetDesignInfo(static_cast<int32_t>(info));
    });
}
}  // namespace

const TClassInfo& TComponent::StaticClassInfo() {
    static const TClassInfo ci{"TComponent",
                               &TPersistent::StaticClassInfo(),
                               nullptr,
                               {props::Str("Name", &TComponent::SetName),
                                props::Int("Tag", &TComponent::SetTag), DesignHalf("Left", 0),
                                DesignHalf("Top", 16)},
                               {},
                               {}};
    return ci;
}

TComponent::TComponent(TComponent* owner) {
    // The owner hears of the insertion from inside this constructor, when the derived parts are
    // not built and the name is still empty. A Notification handler must not use more than the
    // TComponent part at that point.
    if (owner) owner->InsertComponent(this);
}

void TComponent::BeforeDestruction() {
    FState.Include(csDestroying);
    // Free what we own while we are still whole, last created first.
    DestroyComponents();
    // Free links end before the owner is told. When the owner is itself destroying its components,
    // Remove has already cleared FOwner and the call below is skipped.
    NotifyAll(opRemove);
    if (FOwner) FOwner->RemoveComponent(this);
}

TComponent::~TComponent() {
    // SaveState leaves steps with TReadUndo that capture this pointer, so TReadUndo is told before
    // the object goes.
    TReadUndo::Gone(this);
    // Freed without BeforeDestruction (not through FreeObj): still leave no dangling links.
    if (!FState.Contains(csDestroying)) {
        FState.Include(csDestroying);
        DestroyComponents();
        NotifyAll(opRemove);
        if (FOwner) FOwner->RemoveComponent(this);
    }
}

void TComponent::NotifyAll(TOperation op) {
    // The link is taken off both sides before the call, and the list is read anew each round, so a
    // handler may free c or change links without upsetting the loop.
    while (!FFreeNotifies.empty()) {
        TComponent* c = FFreeNotifies.back();
        FFreeNotifies.pop_back();
        EraseFromBack(c->FFreeNotifies, static_cast<TComponent*>(this));
        c->Notification(this, op);
    }
}

void TComponent::SetName(const AnsiString& name) {
    if (name == FName) return;
    if (!name.empty() && FOwner) {
        TComponent* other = FOwner->FindComponent(name);
        // Names are unique within an owner regardless of case. The test against this lets a
        // component change just the case of its own name, such as button to Button.
        if (other && other != this) throw EComponentError(Format(SysConst::SDuplicateName, name));
    }
    // The index key is made from FName, so the old entry has to go before FName changes.
    if (FOwner) FOwner->UnindexName(this);
    FName = name;
    if (FOwner) FOwner->IndexName(this);
}

TComponent* TComponent::FindComponent(const AnsiString& name) const {
    if (name.empty()) return nullptr;
    auto it = FNames.find(UpperCase(name));
    return it == FNames.end() ? nullptr : it->second;
}

void TComponent::IndexName(TComponent* c) {
    if (c->FName.empty()) return;
    // emplace keeps an entry that is already there: the first holder of a name stays findable. A
    // later holder, which InsertComponent can bring in without a name check, is only counted as
    // hidden.
    if (!FNames.emplace(UpperCase(c->FName), c).second) ++FHiddenNames;
}

void TComponent::UnindexName(TComponent* c) {
    if (c->FName.empty()) return;
    auto it = FNames.find(UpperCase(c->FName));
    if (it == FNames.end()) return;
    // An entry that points to another component means c was one of the hidden holders, so just the
    // count drops.
    if (it->second != c) {
        --FHiddenNames;
        return;
    }
    FNames.erase(it);
    // A scan is needed only while some name is hidden. The first component in the list that bears
    // the freed name takes over the entry. c itself is still listed here, since Remove erases it
    // later, hence the test x != c.
    if (FHiddenNames == 0) return;
    for (TComponent* x : FComponents) {
        if (x != c && SameText(x->FName, c->FName)) {
            FNames.emplace(UpperCase(x->FName), x);
            --FHiddenNames;
            return;
        }
    }
}

void TComponent::InsertComponent(TComponent* c) {
    // A component has one owner at a time. The old owner is told of the removal before the new one
    // lists c and hears of the insertion.
    if (c->FOwner) c->FOwner->RemoveComponent(c);
    Insert(c);
    Notification(c, opInsert);
}

void TComponent::RemoveComponent(TComponent* c) {
    // The removal is told while c is still listed and findable by name; only afterwards is it
    // unlinked.
    Notification(c, opRemove);
    c->LeavingOwner();
    Remove(c);
}

void TComponent::Insert(TComponent* c) {
    FComponents.push_back(c);
    c->FOwner = this;
    IndexName(c);
    // JoinEars takes its order from FComponents, so c must already have been added to it.
    if (c->FHears) JoinEars(c);
}

void TComponent::Remove(TComponent* c) {
    if (c->FHears) LeaveEars(c);
    UnindexName(c);
    EraseFromBack(FComponents, c);
    c->FOwner = nullptr;
}

// c is among FComponents: it joins its group in their order.
void TComponent::JoinEars(TComponent* c) {
    // Components that share a filter share a group, so Notification asks the filter once for the
    // group instead of once for each member.
    auto g = std::find_if(FEars.begin(), FEars.end(),
                          [c](const TEars& e) { return e.Hears == c->FHears; });
    if (g == FEars.end()) {
        FEars.push_back({c->FHears, {c}});
        return;
    }
    auto& m = g->Members;
    if (FComponents.back() == c) {
        m.push_back(c);
        return;
    }
    // Counts the members that come before c. With components a, b, c, d and a group of a and d,
    // the walk passes a (at = 1), stops at c and inserts it between a and d. A component just
    // added at the end takes the shorter way above.
    size_t at = 0;
    for (TComponent* x : FComponents) {
        if (x == c) break;
        if (at < m.size() && m[at] == x) ++at;
    }
    m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), c);
}

void TComponent::LeaveEars(TComponent* c) {
    // An emptied group stays in FEars, so the group indexes that a running Notification uses do
    // not shift.
    for (TEars& e : FEars)
        if (e.Hears == c->FHears) EraseFromBack(e.Members, c);
}

void TComponent::HearSiblings(TSiblingFilter hears) {
    if (hears == FHears) return;
    // LeaveEars finds the group by the current filter, so the component has to leave before FHears
    // changes.
    if (FOwner && FHears) FOwner->LeaveEars(this);
    FHears = hears;
    if (FOwner && FHears) FOwner->JoinEars(this);
}

void TComponent::DestroyComponents() {
    while (!FComponents.empty()) {
        TComponent* c = FComponents.back();
        // Unlinked before it is freed, so the child has no owner when BeforeDestruction runs and
        // does not call RemoveComponent back. Taking the last one anew each round allows for a
        // child that frees its siblings.
        Remove(c);
        FreeObj(c);
    }
}

// The link is kept on both sides: the shorter one tells whether it is there (an image list
// that a form of controls watches has a long one), and each side lets go of it from the back
// (links mostly end last made first).
bool TComponent::HasFreeLink(const TComponent* c) const {
    bool mineShorter = FFreeNotifies.size() <= c->FFreeNotifies.size();
    const auto& shorter = mineShorter ? FFreeNotifies : c->FFreeNotifies;
    return std::find(shorter.begin(), shorter.end(), mineShorter ? c : this) != shorter.end();
}

void TComponent::FreeNotification(TComponent* c) {
    // The link works both ways: whichever component goes first tells the other. Refusing a link
    // that exists keeps one entry per pair on each side, which the removals rely on, as they erase
    // a single occurrence.
    if (!c || c == this || HasFreeLink(c)) return;
    FFreeNotifies.push_back(c);
    c->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* c) {
    if (!c) return;
    EraseFromBack(FFreeNotifies, c);
    EraseFromBack(c->FFreeNotifies, static_cast<TComponent*>(this));
}

// An owner passes an insertion or removal on to the components it owns that asked to hear of
// it, so siblings hear of each other (a control of an image list on the same form...).
void TComponent::Notification(TComponent* c, TOperation op) {
    if (op == opRemove && c && HasFreeLink(c)) EraseFromBack(FFreeNotifies, c);
    // A member may free components meanwhile: groups and members are taken by index, anew.
    for (size_t g = 0; g < FEars.size(); ++g) {
        if (!FEars[g].Hears(c, op)) continue;
        for (size_t i = FEars[g].Members.size(); i-- > 0;) {
            if (g >= FEars.size()) return;
            auto& m = FEars[g].Members;
            if (i >= m.size()) {
                // When calls have shrunk the group below this position, go on from its new end:
                // with i = 4 and two members left, i becomes 2 and the loop's own step brings it
                // to 1.
                i = m.size();
                continue;
            }
            m[i]->Notification(c, op);
        }
    }
}

std::function<void()> TComponent::SaveState() {
    // The name alone, not what a class may tie to it (a control's caption). Another component
    // may hold it now (names swapped, or one the read made): every changed name is let go
    // before any is taken back, so each can be.
    TReadUndo::Later(this, TReadUndo::upLetGoName, [this, name = FName] {
        if (FName != name) TComponent::SetName(AnsiString());
    });
    TReadUndo::Later(this, TReadUndo::upTakeName,
                     [this, name = FName] { TComponent::SetName(name); });
    // Both steps are already queued with TReadUndo, so the returned function has nothing left to
    // do.
    return [] {};
}

void TComponent::SaveStateForRead() {
    TReadUndo::Save(this, [this] { return SaveState(); });
}

void TComponent::Loaded() { FState.Exclude(csLoading); }

void TComponent::SetLoading(bool on) { SetComponentStateFlag(csLoading, on); }

void TComponent::SetDesigning(bool on) { SetComponentStateFlag(csDesigning, on); }

void TComponent::SetComponentStateFlag(TComponentStateItem f, bool on) {
    if (on)
        FState.Include(f);
    else
        FState.Exclude(f);
}

// ---- TList ---------------------------------------------------------------------------------

void TList::Check(int i, int count) const {
    if (i < 0 || i >= count) throw EListError(Format(SysConst::SListIndexError, i));
}

void* TList::Get(int i) const {
    Check(i, Count());
    return FItems[static_cast<size_t>(i)];
}

void TList::Put(int i, void* p) {
    Check(i, Count());
    FItems[static_cast<size_t>(i)] = p;
}

int TList::Add(void* p) {
    FItems.push_back(p);
    return Count() - 1;
}

void TList::Insert(int i, void* p) {
    // One more than the count is allowed, because inserting at Count() appends.
    Check(i, Count() + 1);
    FItems.insert(FItems.begin() + i, p);
}

void TList::Delete(int i) {
    Check(i, Count());
    FItems.erase(FItems.begin() + i);
}

int TList::Remove(void* p) {
    // Takes out the first match only and returns the index it had, or -1 when there was none.
    int i = IndexOf(p);
    if (i >= 0) Delete(i);
    return i;
}

int TList::IndexOf(void* p) const {
    auto it = std::find(FItems.begin(), FItems.end(), p);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TList::Exchange(int a, int b) {
    Check(a, Count());
    Check(b, Count());
    std::swap(FItems[static_cast<size_t>(a)], FItems[static_cast<size_t>(b)]);
}

void TList::Move(int from, int to) {
    if (from == to) return;
    // The target counts with the item already taken out, so it is the index the item ends up with:
    // moving 0 to 2 in a, b, c gives b, c, a.
    void* p = Get(from);
    Delete(from);
    Insert(to, p);
}

void TList::Pack() {
    // The remaining items keep their order, but those behind a null slot get lower indexes.
    FItems.erase(std::remove(FItems.begin(), FItems.end(), nullptr), FItems.end());
}

void TList::Sort(const std::function<int(void*, void*)>& compare) {
    // Items that compare equal keep their order. Only a negative result of compare counts, and it
    // must be a consistent ordering, as the standard sort requires.
    std::stable_sort(FItems.begin(), FItems.end(),
                     [&](void* a, void* b) { return compare(a, b) < 0; });
}

// ---- TStrings ------------------------------------------------------------------------------

const TClassInfo& TStrings::StaticClassInfo() {
    static const TClassInfo ci{"TStrings",
                               &TPersistent::StaticClassInfo(),
                               nullptr,
                               {props::Custom("Strings",
                                              [](TPersistent* o, const TPropValue& v) {
                                                  dynamic_cast<TStrings&>(*o).SetFromValue(
                                                      v, "Strings");
                                              })},
                               {},
                               {}};
    return ci;
}

void TStrings::SetFromValue(const TPropValue& v, const AnsiString& name) {
    if (v.K != TPropValue::pvList)
        throw EConvertError(Format("Invalid property value %s for %s", props::ValueText(v), name));
    // Every line is a string before any is taken; the lines are charged to the read under way
    // (a form's) before they are made, as a list item's lines are.
    uint64_t cost = 0;
    for (const TPropValue& item : v.List)
        cost += kLoadLineCost + props::AsString(item, name).size();
    TLoadBudget::Charge(cost);
    BeginUpdate();
    try {
        Clear();
        for (const TPropValue& item : v.List) Add(item.Str);
    } catch (...) {
        // The update has to be closed on the error path too, or later changes would go unreported.
        EndUpdate();
        throw;
    }
    EndUpdate();
}

int TStrings::Add(const AnsiString& s) {
    Insert(Count(), s);
    return Count() - 1;
}

int TStrings::AddObject(const AnsiString& s, TObject* o) {
    // Add returns where the string went, which in a sorted list need not be the end.
    int i = Add(s);
    SetObjects(i, o);
    return i;
}

void TStrings::AddStrings(const TStrings& other) {
    for (int i = 0; i < other.Count(); ++i) AddObject(other.Get(i), other.Objects(i));
}

int TStrings::IndexOf(const AnsiString& s) const {
    for (int i = 0; i < Count(); ++i)
        if (CaseSensitiveCompare() ? Get(i) == s : AnsiSameText(Get(i), s)) return i;
    return -1;
}

int TStrings::IndexOfName(const AnsiString& name) const {
    for (int i = 0; i < Count(); ++i) {
        AnsiString s = Get(i);
        // Only the part before the first separator is compared, without regard to case. A line
        // that has no separator is passed over, even if its whole text equals the name.
        size_t p = s.find(NameValueSeparator);
        if (p != AnsiString::npos && AnsiSameText(s.substr(0, p), name)) return i;
    }
    return -1;
}

int TStrings::IndexOfObject(TObject* o) const {
    for (int i = 0; i < Count(); ++i)
        if (Objects(i) == o) return i;
    return -1;
}

AnsiString TStrings::Text() const {
    AnsiString r;
    // The last line gets a break too. SetText adds no empty line for it, so lines without breaks
    // of their own come back unchanged.
    for (int i = 0; i < Count(); ++i) r += Get(i) + "\r\n";
    return r;
}

void TStrings::SetText(const AnsiString& text) {
    Clear();
    size_t i = 0, n = text.size();
    while (i < n) {
        size_t j = i;
        while (j < n && text[j] != '\r' && text[j] != '\n') ++j;
        Add(text.substr(i, j - i));
        // CR, LF and the pair CR LF each end one line. The text a, CR LF, CR LF, b gives a, an
        // empty line and b.
        if (j < n && text[j] == '\r') ++j;
        if (j < n && text[j] == '\n') ++j;
        i = j;
    }
}

AnsiString TStrings::DelimitedText() const {
    AnsiString r;
    for (int i = 0; i < Count(); ++i) {
        AnsiString s = Get(i);
        // An empty item is quoted because a list holding only that item would otherwise read back
        // as no items. With a comma and a double quote set, the items a, "b c" and an empty one
        // give a,"b c","".
        bool quote = s.empty() ||
                     s.find_first_of(AnsiString(" \"") + Delimiter + QuoteChar) != AnsiString::npos;
        if (i) r += Delimiter;
        if (quote) {
            AnsiString q(1, QuoteChar);
            r += q + StringReplaceAll(s, q, q + q) + q;
        } else {
            r += s;
        }
    }
    return r;
}

void TStrings::SetDelimitedText(const AnsiString& text) {
    Clear();
    size_t i = 0, n = text.size();
    auto skipBlanks = [&] {
        while (i < n && static_cast<unsigned char>(text[i]) <= ' ') ++i;
    };
    skipBlanks();
    while (i < n) {
        AnsiString item;
        if (text[i] == QuoteChar) {
            ++i;
            while (i < n) {
                // Two quote characters in a row stand for one; a single one closes the item. If
                // none closes it, the item runs to the end of the text.
                if (text[i] == QuoteChar) {
                    if (i + 1 < n && text[i + 1] == QuoteChar) {
                        item += QuoteChar;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i++];
            }
        } else {
            // A blank ends an unquoted item just as the delimiter does, so the text a b gives two
            // items.
            while (i < n && text[i] != Delimiter && static_cast<unsigned char>(text[i]) > ' ')
                item += text[i++];
        }
        Add(item);
        skipBlanks();
        if (i < n && text[i] == Delimiter) {
            ++i;
            skipBlanks();
            // A delimiter at the very end stands before one more, empty item. With a comma, "a,"
            // gives a and an empty string, while an empty text gives no items.
            if (i >= n) Add("");
        }
    }
}

AnsiString TStrings::CommaText() const { return DelimitedText(); }

void TStrings::SetCommaText(const AnsiString& text) { SetDelimitedText(text); }

AnsiString TStrings::Names(int i) const {
    AnsiString s = Get(i);
    // The first separator splits the line: with =, the line a=b=c has the name a here and the
    // value b=c in ValueFromIndex. Without a separator both are empty.
    size_t p = s.find(NameValueSeparator);
    return p == AnsiString::npos ? AnsiString() : s.substr(0, p);
}

AnsiString TStrings::ValueFromIndex(int i) const {
    AnsiString s = Get(i);
    size_t p = s.find(NameValueSeparator);
    return p == AnsiString::npos ? AnsiString() : s.substr(p + 1);
}

AnsiString TStrings::Values(const AnsiString& name) const {
    int i = IndexOfName(name);
    return i < 0 ? AnsiString() : ValueFromIndex(i);
}

void TStrings::SetValue(const AnsiString& name, const AnsiString& value) {
    int i = IndexOfName(name);
    // An empty value deletes the line instead of storing a bare name. Either way only the first
    // line with that name is touched.
    if (value.empty()) {
        if (i >= 0) Delete(i);
        return;
    }
    AnsiString line = name + NameValueSeparator + value;
    if (i < 0)
        Add(line);
    else
        Put(i, line);
}

void TStrings::LoadFromFile(const AnsiString& name) {
    TFileStream f(name, fmOpenRead | fmShareDenyWrite);
    AnsiString s(static_cast<size_t>(f.Size()), '\0');
    if (!s.empty()) f.ReadBuffer(&s[0], static_cast<int32_t>(s.size()));
    SetText(s);
}

void TStrings::SaveToFile(const AnsiString& name) const {
    TFileStream f(name, fmCreate);
    AnsiString s = Text();
    if (!s.empty()) f.WriteBuffer(s.data(), static_cast<int32_t>(s.size()));
}

void TStrings::Assign(TPersistent* source) {
    if (auto* src = dynamic_cast<TStrings*>(source)) {
        // Clear would empty the source as well if both were the same list.
        if (src == this) return;
        Clear();
        AddStrings(*src);
        return;
    }
    TPersistent::Assign(source);
}

// ---- TStringList ---------------------------------------------------------------------------

TStringList::~TStringList() {
    if (OwnsObjects)
        for (Item& it : FList) FreeObj(it.O);
}

void TStringList::Check(int i) const {
    if (i < 0 || i >= Count()) throw EStringListError(Format(SysConst::SListIndexError, i));
}

void TStringList::Changed() {
    if (FUpdateCount == 0 && OnChange) OnChange(this);
}

AnsiString TStringList::Get(int i) const {
    Check(i);
    return FList[static_cast<size_t>(i)].S;
}

void TStringList::Put(int i, const AnsiString& s) {
    // Find depends on the order, which a string written in place could break. A sorted list takes
    // new strings through Add, which picks the position.
    if (FSorted) throw EStringListError(SysConst::SSortedListError);
    Check(i);
    FList[static_cast<size_t>(i)].S = s;
    Changed();
}

TObject* TStringList::Objects(int i) const {
    Check(i);
    return FList[static_cast<size_t>(i)].O;
}

void TStringList::SetObjects(int i, TObject* o) {
    Check(i);
    FList[static_cast<size_t>(i)].O = o;
}

void TStringList::Insert(int i, const AnsiString& s) {
    if (FSorted) throw EStringListError(SysConst::SSortedListError);
    if (i < 0 || i > Count()) throw EStringListError(Format(SysConst::SListIndexError, i));
    FList.insert(FList.begin() + i, Item{s, nullptr});
    Changed();
}

void TStringList::Delete(int i) {
    Check(i);
    // The object is freed while its entry is still there to name it. Entries without an object
    // need no test, as FreeObj ignores null.
    if (OwnsObjects) FreeObj(FList[static_cast<size_t>(i)].O);
    FList.erase(FList.begin() + i);
    Changed();
}

void TStringList::Clear() {
    if (OwnsObjects)
        for (Item& it : FList) FreeObj(it.O);
    FList.clear();
    Changed();
}

int TStringList::AddMoved(AnsiString&& s) {
    // A sorted list has to find the place first and so goes through Add, which copies the string;
    // otherwise its buffer is moved in.
    if (FSorted) return Add(s);
    FList.push_back(Item{std::move(s), nullptr});
    Changed();
    return Count() - 1;
}

int TStringList::Add(const AnsiString& s) {
    if (!FSorted) {
        FList.push_back(Item{s, nullptr});
        Changed();
        return Count() - 1;
    }
    int i;
    // Find sets i even when nothing matches. For an equal string, dupIgnore returns the index
    // already there and dupError throws; with dupAccept the new string goes in ahead of its
    // equals, because Find then stops at the first of them.
    if (Find(s, i)) {
        if (Duplicates == dupIgnore) return i;
        if (Duplicates == dupError) throw EStringListError(SysConst::SDuplicateString);
    }
    FList.insert(FList.begin() + i, Item{s, nullptr});
    Changed();
    return i;
}

int TStringList::CompareStrings(const AnsiString& a, const AnsiString& b) const {
    // CompareStringA answers 1, 2 or 3 for less, equal or greater; taking off 2 gives the sign
    // that Find and Sort test. The order is that of the user's locale, not of the bytes.
    return FCaseSensitive
               ? CompareStringA(LOCALE_USER_DEFAULT, 0, a.data(), static_cast<int>(a.size()),
                                b.data(), static_cast<int>(b.size())) -
                     2
               : AnsiCompareText(a, b);
}

int TStringList::IndexOf(const AnsiString& s) const {
    if (!FSorted) return TStrings::IndexOf(s);
    int i;
    return Find(s, i) ? i : -1;
}

bool TStringList::Find(const AnsiString& s, int& index) const {
    // Binary search, valid only while the list is in CompareStrings order. In a, c, e a search for
    // d looks at c (lo = 2), then at e (hi = 1), and ends with index 2, where d belongs.
    int lo = 0, hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = CompareStrings(FList[static_cast<size_t>(mid)].S, s);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) {
                found = true;
                // With dupAccept the search goes on to the left until it reaches the first equal
                // string. Otherwise one match is enough: lo = mid with hi = mid - 1 ends the loop
                // on it.
                if (Duplicates != dupAccept) lo = mid;
            }
        }
    }
    index = lo;
    return found;
}

void TStringList::Sort() {
    std::stable_sort(FList.begin(), FList.end(),
                     [this](const Item& a, const Item& b) { return CompareStrings(a.S, b.S) < 0; });
    Changed();
}

void TStringList::Exchange(int a, int b) {
    Check(a);
    Check(b);
    std::swap(FList[static_cast<size_t>(a)], FList[static_cast<size_t>(b)]);
    Changed();
}

void TStringList::SetSorted(bool on) {
    if (on && !FSorted) {
        // Set before sorting, so that an OnChange handler called from Sort already finds the list
        // marked as sorted.
        FSorted = true;
        Sort();
    }
    FSorted = on;
}

void TStringList::SetCaseSensitive(bool on) {
    if (on == FCaseSensitive) return;
    FCaseSensitive = on;
    // The order depends on the comparison, and Find could miss strings in a list still arranged by
    // the other one.
    if (FSorted) Sort();
}

// ---- collections ---------------------------------------------------------------------------

const TClassInfo& TCollectionItem::StaticClassInfo() {
    static const TClassInfo ci{
        "TCollectionItem", &TPersistent::StaticClassInfo(), nullptr, {}, {}, {}};
    return ci;
}

void TCollectionItem::BeforeDestruction() {
    TPersistent::BeforeDestruction();
    // Leaving here, while the item is whole, gives the collection's Notify a complete object.
    // RemoveItem clears FCollection, so the same call in the destructor acts only for an item
    // deleted without FreeObj.
    if (FCollection) FCollection->RemoveItem(this);
}

TCollectionItem::~TCollectionItem() {
    if (FCollection) FCollection->RemoveItem(this);
}

int TCollectionItem::Index() const {
    if (!FCollection) return -1;
    // From the back: an item just added (a form read names each) is found at once.
    const auto& items = FCollection->FItems;
    auto it = std::find(items.rbegin(), items.rend(), this);
    // Turns the reverse position into an index: for the last of three items rend - it is 3, which
    // gives 2.
    return it == items.rend() ? -1 : static_cast<int>(items.rend() - it) - 1;
}

void TCollectionItem::SetIndex(int index) {
    if (FCollection) FCollection->MoveItem(this, index);
}

void TCollectionItem::Changed(bool allItems) {
    if (FCollection) FCollection->Changed(allItems ? nullptr : this);
}

const TClassInfo& TCollection::StaticClassInfo() {
    static const TClassInfo ci{"TCollection", &TPersistent::StaticClassInfo(), nullptr, {}, {}, {}};
    return ci;
}

TCollection::~TCollection() {
    TReadUndo::Gone(this);
    ++FUpdateCount;  // quietly: no change is reported while going away
    // The list is emptied and the back pointers are cut first, so the items do not call RemoveItem
    // on a collection that is going away.
    std::vector<TCollectionItem*> items;
    items.swap(FItems);
    for (TCollectionItem* i : items) {
        i->FCollection = nullptr;
        FreeObj(i);
    }
}

std::function<void()> TCollection::SaveItems() {
    // Shared because a std::function must be copyable; FreeObj disposes of the copy with the last
    // holder. Restoring makes new items with new IDs through Add, so pointers to the earlier items
    // do not survive it.
    std::shared_ptr<TCollection> copy(CreateObj<TCollection>(FFactory), FreeObj);
    copy->Assign(this);
    return [this, copy] { Assign(copy.get()); };
}

void TCollection::Assign(TPersistent* source) {
    auto* c = dynamic_cast<TCollection*>(source);
    if (!c) {
        TPersistent::Assign(source);
        return;
    }
    if (c == this) return;
    BeginUpdate();
    try {
        Clear();
        for (TCollectionItem* i : c->FItems) Add()->Assign(i);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

TCollectionItem* TCollection::Items(int index) const {
    if (index < 0 || index >= Count()) throw EListError(Format(SysConst::SListIndexError, index));
    return FItems[static_cast<size_t>(index)];
}

TCollectionItem* TCollection::Add() {
    TLoadBudget::Charge(kLoadObjectCost);  // an item made inside a read (a form's) is charged to it
    TCollectionItem* i = FFactory();
    i->FCollection = this;
    // The number moves on with each item added and does not go back on a deletion, so an ID stays
    // with its item while indexes shift.
    i->FID = FNextID++;
    FItems.push_back(i);
    Notify(i, opInsert);
    Changed(nullptr);
    return i;
}

// Freeing is enough: the item takes itself out through BeforeDestruction and RemoveItem. The loop
// in Clear ends by the same means.
void TCollection::Delete(int index) { FreeObj(Items(index)); }

void TCollection::Clear() {
    if (FItems.empty()) return;
    BeginUpdate();
    while (!FItems.empty()) FreeObj(FItems.back());
    EndUpdate();
}

void TCollection::EndUpdate() {
    // Only the outermost call reports, once, for the collection as a whole. A call without a
    // matching BeginUpdate does nothing.
    if (FUpdateCount > 0 && --FUpdateCount == 0) Changed(nullptr);
}

TCollectionItem* TCollection::FindItemID(int id) const {
    for (TCollectionItem* i : FItems)
        if (i->FID == id) return i;
    return nullptr;
}

void TCollection::Changed(TCollectionItem* item) {
    if (FUpdateCount == 0) Update(item);
}

void TCollection::MoveItem(TCollectionItem* item, int index) {
    int from = item->Index();
    // An index out of range is held to the first or last place. It counts with the item taken out:
    // moving a to 2 in a, b, c, d gives b, c, a, d.
    if (index < 0) index = 0;
    if (index >= Count()) index = Count() - 1;
    if (from == index) return;
    FItems.erase(FItems.begin() + from);
    FItems.insert(FItems.begin() + index, item);
    Changed(nullptr);
}

void TCollection::RemoveItem(TCollectionItem* item) {
    auto it = std::find(FItems.begin(), FItems.end(), item);
    if (it == FItems.end()) return;
    Notify(item, opRemove);
    // Looked up anew because Notify runs other code that may have changed FItems and made the
    // first iterator invalid.
    FItems.erase(std::find(FItems.begin(), FItems.end(), item));
    item->FCollection = nullptr;
    Changed(nullptr);
}
