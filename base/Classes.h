// Object model of the class layer: objects, components, published-property tables,
// two-phase creation, lists and string lists.
//
// Creation is two-phase because a constructor cannot reach a derived class's overrides:
// a constructor only sets fields, AfterConstruction() runs once the object is whole (virtual
// set-up goes there), BeforeDestruction() runs before the destructor chain. Create objects
// with CreateObj<T>(...) / CreateComponent<T>(owner, ...) and free them with FreeObj(),
// never with bare new/delete.
#pragma once

#include "base/SysUtils.h"

#include <any>
#include <memory>
#include <unordered_map>
#include <vector>

class TObject;
class TPersistent;
class TComponent;
struct TClassInfo;

// ---- TObject -------------------------------------------------------------------------------

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;

    virtual void AfterConstruction() {}
    virtual void BeforeDestruction() {}
    virtual const char* ClassName() const { return "TObject"; }
    // Published-property table of the object's class, nullptr when it has none.
    virtual const TClassInfo* ClassInfo() const { return nullptr; }
    bool ClassNameIs(const char* name) const;
};

template <class T, class... A> T* CreateObj(A&&... a) {
    T* o = new T(std::forward<A>(a)...);
    try {
        o->AfterConstruction();
    } catch (...) {
        delete o;
        throw;
    }
    return o;
}

// Frees an object made by CreateObj/CreateComponent; nullptr is fine.
void FreeObj(TObject* o);

template <class T> void FreeAndNil(T*& p) {
    T* o = p;
    p = nullptr;
    FreeObj(o);
}

// ---- sets over enums -----------------------------------------------------------------------

template <class E> class TSet {
public:
    constexpr TSet() = default;
    constexpr TSet(std::initializer_list<E> items) {
        for (E e : items) Bits |= Bit(e);
    }
    static constexpr TSet FromBits(uint64_t b) {
        TSet s;
        s.Bits = b;
        return s;
    }
    constexpr bool Contains(E e) const { return (Bits & Bit(e)) != 0; }
    TSet& Include(E e) {
        Bits |= Bit(e);
        return *this;
    }
    TSet& Exclude(E e) {
        Bits &= ~Bit(e);
        return *this;
    }
    constexpr bool Empty() const { return Bits == 0; }
    constexpr uint64_t ToBits() const { return Bits; }
    constexpr TSet operator+(TSet o) const { return FromBits(Bits | o.Bits); }
    constexpr TSet operator-(TSet o) const { return FromBits(Bits & ~o.Bits); }
    constexpr TSet operator*(TSet o) const { return FromBits(Bits & o.Bits); }
    constexpr bool operator==(TSet o) const { return Bits == o.Bits; }
    constexpr bool operator!=(TSet o) const { return Bits != o.Bits; }

private:
    static constexpr uint64_t Bit(E e) { return uint64_t(1) << static_cast<unsigned>(e); }
    uint64_t Bits = 0;
};

// ---- published-property tables ---------------------------------------------------------------

// A value as the form reader found it in the form text.
struct TPropValue {
    enum Kind {
        pvInt,
        pvFloat,
        pvString,
        pvIdent,
        pvSet,
        pvBinary,
        pvList
    };
    Kind K = pvInt;
    int64_t Int = 0;
    long double Float = 0;
    AnsiString Str;                 // string, identifier or binary bytes
    std::vector<AnsiString> Items;  // set members
    std::vector<TPropValue> List;   // the values of a list ( ... )
};

// Names of an enumeration's values, indexed by value.
using TEnumNames = std::vector<const char*>;
// Value of a name (case-insensitive); throws EConvertError for an unknown name.
int EnumValueOf(const TEnumNames& names, const AnsiString& name, const char* propName);

struct TMethodInfo {
    AnsiString Name;
    std::any Method;  // std::function<void(TObject* self, A...)>
};

struct TPropInfo {
    AnsiString Name;
    // Sets the property from a form value; throws EConvertError on a value of the wrong kind.
    std::function<void(TPersistent*, const TPropValue&)> Set;
    // Sub-object property (Bevel, Font): the nested object whose properties follow.
    std::function<TPersistent*(TPersistent*)> Object;
    // Event property: binds a published method of `target`.
    std::function<void(TPersistent*, TObject* target, const TMethodInfo&)> Bind;
};

// A published field of a form: the reader stores the created component there.
struct TFieldInfo {
    AnsiString Name;
    std::function<void(TObject* self, TComponent* value)> Assign;
};

struct TClassInfo {
    const char* Name;
    const TClassInfo* Parent;
    TComponent* (*Create)(TComponent* owner);  // nullptr for classes the reader cannot create
    std::vector<TPropInfo> Props;
    std::vector<TMethodInfo> Methods;
    std::vector<TFieldInfo> Fields;

    const TPropInfo* FindProp(const AnsiString& name) const;
    const TMethodInfo* FindMethod(const AnsiString& name) const;
    const TFieldInfo* FindField(const AnsiString& name) const;
    bool InheritsFrom(const TClassInfo* other) const;
};

// The reader's class registry; registration is explicit, from the units' initialisation.
void RegisterComponentClass(const TClassInfo& info);
const TClassInfo* FindClassInfo(const AnsiString& name);
// The design-time palette: component classes by page; the page of a class ("" when none).
void RegisterComponents(const AnsiString& page, const std::vector<const TClassInfo*>& classes);
AnsiString PalettePageOf(const AnsiString& className);

// Declares a class's table and ClassName(); the table is defined with UPD_CLASSINFO_DEF-style
// code in the .cpp (a function-local static).
#define UPD_CLASS(Class)                                                                           \
public:                                                                                            \
    static const TClassInfo& StaticClassInfo();                                                    \
    const TClassInfo* ClassInfo() const override { return &StaticClassInfo(); }                    \
    const char* ClassName() const override { return #Class; }                                      \
                                                                                                   \
private:

template <class C> TComponent* CreateForReader(TComponent* owner);

class TStream;

namespace props {

AnsiString ValueText(const TPropValue& v);
int64_t AsInt(const TPropValue& v, const AnsiString& name);
long double AsFloat(const TPropValue& v, const AnsiString& name);
AnsiString AsString(const TPropValue& v, const AnsiString& name);
// Hands the bytes of a binary value {...} (a string is taken as its bytes) to read, as a
// stream.
void ReadBinary(const TPropValue& v, const AnsiString& name,
                const std::function<void(TStream*)>& read);
bool AsBool(const TPropValue& v, const AnsiString& name);
uint64_t AsSetBits(const TPropValue& v, const TEnumNames& names, const AnsiString& name);

template <class C, class T> TPropInfo Int(const char* name, void (C::*set)(T)) {
    return {name,
            [set, name](TPersistent* o, const TPropValue& v) {
                (dynamic_cast<C&>(*o).*set)(static_cast<T>(AsInt(v, name)));
            },
            nullptr, nullptr};
}
template <class C, class T> TPropInfo Float(const char* name, void (C::*set)(T)) {
    return {name,
            [set, name](TPersistent* o, const TPropValue& v) {
                (dynamic_cast<C&>(*o).*set)(static_cast<T>(AsFloat(v, name)));
            },
            nullptr, nullptr};
}
template <class C> TPropInfo Str(const char* name, void (C::*set)(const AnsiString&)) {
    return {name,
            [set, name](TPersistent* o, const TPropValue& v) {
                (dynamic_cast<C&>(*o).*set)(AsString(v, name));
            },
            nullptr, nullptr};
}
template <class C> TPropInfo Bool(const char* name, void (C::*set)(bool)) {
    return {name,
            [set, name](TPersistent* o, const TPropValue& v) {
                (dynamic_cast<C&>(*o).*set)(AsBool(v, name));
            },
            nullptr, nullptr};
}
template <class C, class E>
TPropInfo Enum(const char* name, void (C::*set)(E), const TEnumNames& names) {
    return {name,
            [set, names, name](TPersistent* o, const TPropValue& v) {
                if (v.K == TPropValue::pvInt) {
                    (dynamic_cast<C&>(*o).*set)(static_cast<E>(v.Int));
                    return;
                }
                if (v.K != TPropValue::pvIdent)
                    throw EConvertError(Format("Invalid property value for %s", name));
                (dynamic_cast<C&>(*o).*set)(static_cast<E>(EnumValueOf(names, v.Str, name)));
            },
            nullptr, nullptr};
}
template <class C, class E>
TPropInfo Set(const char* name, void (C::*set)(TSet<E>), const TEnumNames& names) {
    return {name,
            [set, names, name](TPersistent* o, const TPropValue& v) {
                (dynamic_cast<C&>(*o).*set)(TSet<E>::FromBits(AsSetBits(v, names, name)));
            },
            nullptr, nullptr};
}
template <class C, class O> TPropInfo Object(const char* name, O* (C::*get)() const) {
    return {name, nullptr,
            [get](TPersistent* o) -> TPersistent* { return (dynamic_cast<C&>(*o).*get)(); },
            nullptr};
}
template <class C, class... A>
TPropInfo Event(const char* name, void (C::*set)(const TEvent<A...>&)) {
    return {
        name, nullptr, nullptr, [set, name](TPersistent* o, TObject* target, const TMethodInfo& m) {
            using Fn = std::function<void(TObject*, A...)>;
            const Fn* f = std::any_cast<Fn>(&m.Method);
            if (!f) throw EConvertError(Format("Method %s is incompatible with %s", m.Name, name));
            Fn fn = *f;
            (dynamic_cast<C&>(*o).*set)(
                TEvent<A...>([fn, target](A... a) { fn(target, std::forward<A>(a)...); }, target));
        }};
}
// An event kept in a public field of the class (`TNotifyEvent OnClick;`).
template <class C, class... A> TPropInfo EventField(const char* name, TEvent<A...> C::*field) {
    return {name, nullptr, nullptr,
            [field, name](TPersistent* o, TObject* target, const TMethodInfo& m) {
                using Fn = std::function<void(TObject*, A...)>;
                const Fn* f = std::any_cast<Fn>(&m.Method);
                if (!f)
                    throw EConvertError(Format("Method %s is incompatible with %s", m.Name, name));
                Fn fn = *f;
                dynamic_cast<C&>(*o).*field = TEvent<A...>(
                    [fn, target](A... a) { fn(target, std::forward<A>(a)...); }, target);
            }};
}
// A property with its own conversion.
inline TPropInfo Custom(const char* name,
                        std::function<void(TPersistent*, const TPropValue&)> set) {
    return {name, std::move(set), nullptr, nullptr};
}
// A property the object reads from the bytes of a binary value ("Data = {...}").
template <class C> TPropInfo Binary(const char* name, void (C::*read)(TStream*)) {
    return Custom(name, [name, read](TPersistent* o, const TPropValue& v) {
        ReadBinary(v, name, [o, read](TStream* s) { (dynamic_cast<C&>(*o).*read)(s); });
    });
}

template <class C, class... A> TMethodInfo Method(const char* name, void (C::*m)(A...)) {
    std::function<void(TObject*, A...)> f = [m](TObject* self, A... a) {
        (dynamic_cast<C&>(*self).*m)(std::forward<A>(a)...);
    };
    return {name, std::any(f)};
}

template <class C, class T> TFieldInfo Field(const char* name, T* C::*field) {
    return {name, [field](TObject* self, TComponent* value) {
                dynamic_cast<C&>(*self).*field = dynamic_cast<T*>(value);
            }};
}

}  // namespace props

// ---- TPersistent ---------------------------------------------------------------------------

class TPersistent : public TObject {
public:
    ~TPersistent() override;
    const char* ClassName() const override { return "TPersistent"; }
    // Copies the state of source; the default raises "Cannot assign a %s to a %s".
    virtual void Assign(TPersistent* source);
    static const TClassInfo& StaticClassInfo();
    const TClassInfo* ClassInfo() const override { return &StaticClassInfo(); }

protected:
    virtual void AssignTo(TPersistent* dest);
};

// ---- TComponent ----------------------------------------------------------------------------

enum TComponentStateItem {
    csLoading,
    csReading,
    csWriting,
    csDestroying,
    csDesigning,
    csAncestor,
    csUpdating,
    csFixups,
    csFreeNotification,
    csInline,
    csDesignInstance
};
using TComponentState = TSet<TComponentStateItem>;
enum TOperation {
    opInsert,
    opRemove
};

class TComponent : public TPersistent {
    UPD_CLASS(TComponent)
public:
    // Tells which insertions and removals among its siblings a component hears of.
    using TSiblingFilter = bool (*)(const TComponent* sibling, TOperation op);
    // Every insertion and removal.
    static bool AnySibling(const TComponent*, TOperation) { return true; }

    explicit TComponent(TComponent* owner);
    ~TComponent() override;
    void BeforeDestruction() override;

    TComponent* Owner() const { return FOwner; }
    const AnsiString& Name() const { return FName; }
    virtual void SetName(const AnsiString& name);
    intptr_t Tag() const { return FTag; }
    void SetTag(intptr_t t) { FTag = t; }
    TComponentState ComponentState() const { return FState; }

    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TComponent* Components(int i) const { return FComponents.at(static_cast<size_t>(i)); }
    TComponent* FindComponent(const AnsiString& name) const;
    void InsertComponent(TComponent* c);
    void RemoveComponent(TComponent* c);
    void DestroyComponents();

    // Asks to be told (Notification opRemove) when `c` goes away, also when not its owner.
    void FreeNotification(TComponent* c);
    void RemoveFreeNotification(TComponent* c);

    // Called by the form reader once all properties of the tree are set.
    virtual void Loaded();
    // The form reader tells a nested component the object it stands in (the enclosing object
    // block); a component that joins its parent (a list item, a control) overrides this.
    virtual void SetParentComponent(TComponent*) {}
    // The design position of a non-visual component ("Left", "Top" in a form): the low and
    // high 16 bits.
    int32_t DesignInfo() const { return FDesignInfo; }
    void SetDesignInfo(int32_t v) { FDesignInfo = v; }
    void SetLoading(bool on);
    void SetDesigning(bool on);
    // The step that puts back, as it is now, what a read may change in the component (a read
    // that fails runs it: base/ReadUndo.h): here the name; a class whose state a form sets
    // adds its own.
    virtual std::function<void()> SaveState();
    // Saves SaveState for the read under way, if any, before the component changes.
    void SaveStateForRead();
    // A read is about to set a property of the component (or of an object it holds): what the
    // reads under way saved of it lazily is copied now (base/ReadUndo.h).
    virtual void BeforeReadChange() {}

protected:
    // The owner lets go of the component (RemoveComponent, also as it is freed): what it tied
    // to the owner's other components can be undone here, by the component alone, rather than
    // by every sibling hearing of it.
    virtual void LeavingOwner() {}
    virtual void Notification(TComponent* c, TOperation op);
    void SetComponentStateFlag(TComponentStateItem f, bool on);
    // Which insertions and removals among its siblings (the other components of its owner) a
    // component must hear of through the owner's Notification: those `hears` accepts. A
    // component hears none unless it asks, in its constructor; the owner asks each filter once
    // per change, not each component, so that a form of many components reads and frees in
    // linear time. nullptr: none.
    void HearSiblings(TSiblingFilter hears);

private:
    void Insert(TComponent* c);
    void Remove(TComponent* c);
    void NotifyAll(TOperation op);
    bool HasFreeLink(const TComponent* c) const;
    void JoinEars(TComponent* c);
    void LeaveEars(TComponent* c);
    void IndexName(TComponent* c);
    void UnindexName(TComponent* c);

    // The owned components that hear of their siblings, grouped by what they hear (each group
    // in the order of FComponents).
    struct TEars {
        TSiblingFilter Hears;
        std::vector<TComponent*> Members;
    };

    TComponent* FOwner = nullptr;
    int32_t FDesignInfo = 0;
    TSiblingFilter FHears = nullptr;
    std::vector<TEars> FEars;
    AnsiString FName;
    intptr_t FTag = 0;
    TComponentState FState;
    std::vector<TComponent*> FComponents;
    // The owned components by name in capitals: the first of each name in FComponents. A name
    // given twice (a named component taken over from another owner) is counted in
    // FHiddenNames, so that the next of that name is found when the first goes.
    std::unordered_map<AnsiString, TComponent*> FNames;
    size_t FHiddenNames = 0;
    std::vector<TComponent*> FFreeNotifies;
};

template <class T, class... A> T* CreateComponent(TComponent* owner, A&&... a) {
    return CreateObj<T>(owner, std::forward<A>(a)...);
}

template <class C> TComponent* CreateForReader(TComponent* owner) {
    return CreateComponent<C>(owner);
}

// ---- TList -------------------------------------------------------------------------------

class TList : public TObject {
public:
    const char* ClassName() const override { return "TList"; }
    int Count() const { return static_cast<int>(FItems.size()); }
    void* Get(int i) const;
    void Put(int i, void* p);
    void* operator[](int i) const { return Get(i); }
    int Add(void* p);
    void Insert(int i, void* p);
    void Delete(int i);
    int Remove(void* p);
    int IndexOf(void* p) const;
    void Clear() { FItems.clear(); }
    void Exchange(int a, int b);
    void Move(int from, int to);
    void* First() const { return Get(0); }
    void* Last() const { return Get(Count() - 1); }
    void Pack();
    void Sort(const std::function<int(void*, void*)>& compare);
    std::vector<void*>& Items() { return FItems; }

private:
    void Check(int i, int count) const;
    std::vector<void*> FItems;
};

// ---- TStrings / TStringList -----------------------------------------------------------------

enum TDuplicates {
    dupIgnore,
    dupAccept,
    dupError
};

class TStrings : public TPersistent {
public:
    const char* ClassName() const override { return "TStrings"; }
    // A form sets the lines as "Strings = ( 'one' 'two' )".
    static const TClassInfo& StaticClassInfo();
    const TClassInfo* ClassInfo() const override { return &StaticClassInfo(); }
    // The lines of a form value: a list of strings.
    void SetFromValue(const TPropValue& v, const AnsiString& name);
    virtual int Count() const = 0;
    virtual AnsiString Get(int i) const = 0;
    virtual void Put(int i, const AnsiString& s) = 0;
    virtual TObject* Objects(int i) const = 0;
    virtual void SetObjects(int i, TObject* o) = 0;
    virtual void Insert(int i, const AnsiString& s) = 0;
    virtual void Delete(int i) = 0;
    virtual void Clear() = 0;
    virtual int Add(const AnsiString& s);
    int AddObject(const AnsiString& s, TObject* o);
    void AddStrings(const TStrings& other);
    virtual int IndexOf(const AnsiString& s) const;
    int IndexOfName(const AnsiString& name) const;
    int IndexOfObject(TObject* o) const;
    AnsiString operator[](int i) const { return Get(i); }

    AnsiString Text() const;  // lines joined by CRLF, each ending in CRLF
    void SetText(const AnsiString& text);
    AnsiString CommaText() const;
    void SetCommaText(const AnsiString& text);
    AnsiString DelimitedText() const;
    void SetDelimitedText(const AnsiString& text);
    char Delimiter = ',';
    char QuoteChar = '"';
    char NameValueSeparator = '=';

    AnsiString Names(int i) const;
    AnsiString ValueFromIndex(int i) const;
    AnsiString Values(const AnsiString& name) const;
    void SetValue(const AnsiString& name, const AnsiString& value);

    void LoadFromFile(const AnsiString& name);
    void SaveToFile(const AnsiString& name) const;
    void Assign(TPersistent* source) override;
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate() {
        if (FUpdateCount > 0) --FUpdateCount;
    }

protected:
    virtual bool CaseSensitiveCompare() const { return false; }
    int FUpdateCount = 0;
};

class TStringList : public TStrings {
public:
    const char* ClassName() const override { return "TStringList"; }
    ~TStringList() override;
    int Count() const override { return static_cast<int>(FList.size()); }
    AnsiString Get(int i) const override;
    void Put(int i, const AnsiString& s) override;
    TObject* Objects(int i) const override;
    void SetObjects(int i, TObject* o) override;
    void Insert(int i, const AnsiString& s) override;
    void Delete(int i) override;
    void Clear() override;
    int Add(const AnsiString& s) override;
    // Adds a line without copying it (a sorted list adds a copy, as Add does).
    int AddMoved(AnsiString&& s);
    // Room for n lines, so that a list filled from a known count grows once.
    void SetCapacity(int n) { FList.reserve(static_cast<size_t>(n < 0 ? 0 : n)); }
    int IndexOf(const AnsiString& s) const override;
    // Binary search of a sorted list: true when found; index is where it is or would go.
    bool Find(const AnsiString& s, int& index) const;
    void Sort();
    void Exchange(int a, int b);

    bool Sorted() const { return FSorted; }
    void SetSorted(bool on);
    TDuplicates Duplicates = dupIgnore;
    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool on);
    // When set, the list frees its objects on delete and clear.
    bool OwnsObjects = false;
    TNotifyEvent OnChange;

protected:
    bool CaseSensitiveCompare() const override { return FCaseSensitive; }

private:
    int CompareStrings(const AnsiString& a, const AnsiString& b) const;
    void Check(int i) const;
    void Changed();
    struct Item {
        AnsiString S;
        TObject* O;
    };
    std::vector<Item> FList;
    bool FSorted = false;
    bool FCaseSensitive = false;
};

// ---- references between the components of a form -----------------------------------------

// Queues work on obj for the end of the form read in progress on this thread (the reader runs
// it with the form's root before Loaded); EReadError when no form is being read. Work on an
// object freed meanwhile is dropped.
void AddReaderFixup(const TPersistent* obj, std::function<void(TComponent* root)> fixup);
// obj is being freed: the reads in progress on this thread drop their work on it.
void ReaderObjectGone(const TPersistent* obj);

namespace props {
// A property naming another component of the form (or "nil"): resolved once the whole form has
// been read, since the component may come later in the text.
template <class C, class T> TPropInfo Reference(const char* name, void (C::*set)(T*)) {
    return {
        name,
        [set, name](TPersistent* o, const TPropValue& v) {
            if (v.K != TPropValue::pvIdent)
                throw EConvertError(Format("Invalid property value %s for %s", ValueText(v), name));
            C* obj = &dynamic_cast<C&>(*o);
            AnsiString target = v.Str;
            AddReaderFixup(o, [obj, set, target, name](TComponent* root) {
                if (SameText(target, "nil")) {
                    (obj->*set)(nullptr);
                    return;
                }
                TComponent* c = SameText(root->Name(), target) ? root : root->FindComponent(target);
                T* t = dynamic_cast<T*>(c);
                if (!t) throw EReadError(Format("Invalid property value %s for %s", target, name));
                (obj->*set)(t);
            });
        },
        nullptr, nullptr};
}
}  // namespace props

// ---- collections ---------------------------------------------------------------------------

class TCollection;

// An element of a TCollection; the collection owns it. Form texts set its published properties
// inside `item ... end` of a `< >` value.
class TCollectionItem : public TPersistent {
    UPD_CLASS(TCollectionItem)
public:
    TCollectionItem() = default;
    // Leaves its collection while still whole (the collection's Notify may look at it).
    void BeforeDestruction() override;
    ~TCollectionItem() override;
    TCollection* Collection() const { return FCollection; }
    int Index() const;  // -1 outside a collection
    void SetIndex(int index);
    int ID() const { return FID; }
    // The name shown for the item; the class name unless an item class has a better one.
    virtual AnsiString DisplayName() const { return ClassName(); }

protected:
    // Tells the collection of a change of this item (of every item when allItems).
    void Changed(bool allItems);

private:
    friend class TCollection;
    TCollection* FCollection = nullptr;
    int FID = 0;
};

class TCollection : public TPersistent {
    UPD_CLASS(TCollection)
public:
    // Makes the items of Add (without inserting them).
    using TItemFactory = std::function<TCollectionItem*()>;
    explicit TCollection(TItemFactory factory) : FFactory(std::move(factory)) {}
    ~TCollection() override;
    // One new item per source item, assigned from it, inside one update.
    void Assign(TPersistent* source) override;
    // The step that puts back copies of the present items (for a read that refills it).
    std::function<void()> SaveItems();

    int Count() const { return static_cast<int>(FItems.size()); }
    TCollectionItem* Items(int index) const;  // EListError out of range
    TCollectionItem* Add();
    void Delete(int index);
    void Clear();
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate();
    TCollectionItem* FindItemID(int id) const;

protected:
    // After a change of one item, or of the whole collection (nullptr); not while updating.
    virtual void Update(TCollectionItem*) {}
    // An item has come in (opInsert) or is about to go (opRemove).
    virtual void Notify(TCollectionItem*, TOperation) {}

private:
    friend class TCollectionItem;
    void Changed(TCollectionItem* item);
    void MoveItem(TCollectionItem* item, int index);
    void RemoveItem(TCollectionItem* item);
    std::vector<TCollectionItem*> FItems;
    TItemFactory FFactory;
    int FUpdateCount = 0;
    int FNextID = 0;
};
