// Components: ownership, order of freeing, free notification; unit initialisation order.
#include "TestBase.h"

#include "base/Units.h"

#include <vector>

namespace {

std::vector<std::string> gLog;

class TLogComp : public TComponent {
public:
    using TComponent::TComponent;
    ~TLogComp() override { gLog.push_back("free " + Name()); }
    std::vector<std::string> Seen;

protected:
    void Notification(TComponent* c, TOperation op) override {
        TComponent::Notification(c, op);
        if (op == opRemove && c != this) Seen.push_back(Name() + " saw " + c->Name() + " go");
    }
};

TLogComp* Make(TComponent* owner, const char* name) {
    auto* c = CreateComponent<TLogComp>(owner);
    c->SetName(name);
    return c;
}

TEST(Components, OwnerFreesItsComponentsLastCreatedFirst) {
    gLog.clear();
    TLogComp* owner = Make(nullptr, "Owner");
    Make(owner, "A");
    TLogComp* b = Make(owner, "B");
    Make(owner, "C");
    Make(b, "B1");
    EXPECT_EQ(owner->ComponentCount(), 3);
    EXPECT_EQ(owner->FindComponent("b"), b);
    FreeObj(owner);
    EXPECT_EQ(gLog,
              (std::vector<std::string>{"free C", "free B1", "free B", "free A", "free Owner"}));
}

// A component that hears what its filter lets through of its siblings, and logs all it hears.
class TEarComp : public TLogComp {
public:
    explicit TEarComp(TComponent* owner, TSiblingFilter hears) : TLogComp(owner) {
        HearSiblings(hears);
    }
    void Hear(TSiblingFilter hears) { HearSiblings(hears); }
    std::vector<std::string> Heard;

protected:
    void Notification(TComponent* c, TOperation op) override {
        TLogComp::Notification(c, op);
        Heard.push_back((op == opInsert ? "+" : "-") + c->Name());
    }
};

TEarComp* MakeEar(TComponent* owner, const char* name, TComponent::TSiblingFilter hears) {
    auto* c = CreateComponent<TEarComp>(owner, hears);
    c->SetName(name);
    return c;
}

bool HearsEarsGoing(const TComponent* c, TOperation op) {
    return op == opRemove && dynamic_cast<const TEarComp*>(c);
}

// Siblings hear of each other only what they asked for: all of it, the removal of one kind,
// or nothing (the default); the owner hears every component come and go and keeps each
// either way, and a component that changes what it hears does so in its place.
TEST(Components, SiblingsHearOnlyWhatTheyAskedFor) {
    auto* owner = CreateComponent<TEarComp>(nullptr, nullptr);
    TEarComp* all = MakeEar(owner, "All", &TComponent::AnySibling);
    TEarComp* deaf = MakeEar(owner, "Deaf", nullptr);
    TEarComp* kind = MakeEar(owner, "Kind", &HearsEarsGoing);
    TLogComp* plain = Make(owner, "Plain");
    TEarComp* ear = MakeEar(owner, "Ear", nullptr);
    FreeObj(plain);
    FreeObj(ear);
    // Names are given after insertion: what is heard of an insertion is the unnamed newcomer.
    EXPECT_EQ(all->Heard, (std::vector<std::string>{"+", "+", "+", "+", "-Plain", "-Ear"}));
    EXPECT_EQ(kind->Heard, (std::vector<std::string>{"-Ear"}));
    EXPECT_TRUE(deaf->Heard.empty());
    EXPECT_EQ(owner->Heard, (std::vector<std::string>{"+", "+", "+", "+", "+", "-Plain", "-Ear"}));
    EXPECT_EQ(owner->ComponentCount(), 3);

    deaf->Hear(&TComponent::AnySibling);
    all->Hear(nullptr);
    FreeObj(kind);
    EXPECT_EQ(deaf->Heard, std::vector<std::string>{"-Kind"});
    EXPECT_EQ(all->Heard.size(), 6u);
    EXPECT_EQ(owner->ComponentCount(), 2);
    EXPECT_EQ(owner->Components(0), all);
    EXPECT_EQ(owner->Components(1), deaf);
    FreeObj(owner);
}

// What relies on notifications still gets them: a subscriber outside the owner, the owner of
// a component that goes, and the components of a sibling that hears (passed on down).
TEST(Components, NotificationsReachThoseThatNeedThem) {
    auto* owner = CreateComponent<TEarComp>(nullptr, nullptr);
    owner->SetName("Owner");
    TEarComp* mid = MakeEar(owner, "Mid", &TComponent::AnySibling);
    TEarComp* inner = MakeEar(mid, "Inner", &HearsEarsGoing);
    TEarComp* target = MakeEar(owner, "Target", nullptr);
    TLogComp* watcher = Make(nullptr, "Watcher");
    watcher->FreeNotification(target);
    owner->Heard.clear();
    mid->Heard.clear();
    FreeObj(target);
    EXPECT_EQ(watcher->Seen, std::vector<std::string>{"Watcher saw Target go"});
    EXPECT_EQ(owner->Heard, std::vector<std::string>{"-Target"});
    EXPECT_EQ(mid->Heard, std::vector<std::string>{"-Target"});
    EXPECT_EQ(inner->Heard, std::vector<std::string>{"-Target"});
    FreeObj(watcher);
    FreeObj(owner);
}

// A free link is made once however often it is asked for, from either side, and ends for good
// whichever side ends it, in any order.
TEST(Components, FreeLinksAreMadeOnceAndEndInAnyOrder) {
    TLogComp* target = Make(nullptr, "Target");
    std::vector<TLogComp*> watchers;
    for (int i = 0; i < 6; ++i) {
        watchers.push_back(Make(nullptr, ("W" + std::to_string(i)).c_str()));
        watchers.back()->FreeNotification(target);
        target->FreeNotification(watchers.back());  // the same link, asked from the other side
        watchers.back()->FreeNotification(target);
    }
    watchers[1]->RemoveFreeNotification(target);
    target->RemoveFreeNotification(watchers[4]);
    FreeObj(watchers[0]);  // gone first: never told afterwards
    FreeObj(target);
    for (int i : {2, 3, 5})
        EXPECT_EQ(watchers[size_t(i)]->Seen,
                  std::vector<std::string>{watchers[size_t(i)]->Name() + " saw Target go"});
    EXPECT_TRUE(watchers[1]->Seen.empty());
    EXPECT_TRUE(watchers[4]->Seen.empty());
    for (size_t i = 1; i < watchers.size(); ++i) FreeObj(watchers[i]);
}

// Finding by name goes through an index that follows renames, removals and names given twice
// (a named component taken over from another owner).
TEST(Components, FindComponentFollowsNamesAndOwners) {
    TLogComp* owner = Make(nullptr, "Owner");
    TLogComp* other = Make(nullptr, "Other");
    TLogComp* a = Make(owner, "A");
    TLogComp* b = Make(other, "a");
    EXPECT_EQ(owner->FindComponent("a"), a);
    owner->InsertComponent(b);  // a second "A", behind the first
    EXPECT_EQ(owner->FindComponent("A"), a);
    FreeObj(a);
    EXPECT_EQ(owner->FindComponent("A"), b);
    b->SetName("B");
    EXPECT_EQ(owner->FindComponent("a"), nullptr);
    EXPECT_EQ(owner->FindComponent("b"), b);
    other->InsertComponent(b);
    EXPECT_EQ(owner->FindComponent("b"), nullptr);
    EXPECT_EQ(other->FindComponent("B"), b);
    EXPECT_EQ(owner->FindComponent(""), nullptr);
    FreeObj(other);
    FreeObj(owner);
}

TEST(Components, FreeNotificationReachesSubscribersOutsideTheOwner) {
    gLog.clear();
    TLogComp* owner = Make(nullptr, "Owner");
    TLogComp* target = Make(owner, "Target");
    TLogComp* watcher = Make(nullptr, "Watcher");
    TLogComp* gone = Make(nullptr, "Gone");
    watcher->FreeNotification(target);
    gone->FreeNotification(target);
    FreeObj(gone);  // a subscriber that goes first is forgotten, not called later
    FreeObj(owner);
    EXPECT_EQ(watcher->Seen, std::vector<std::string>{"Watcher saw Target go"});
    EXPECT_EQ(owner == nullptr, false);
    FreeObj(watcher);
}

TEST(Components, DuplicateNamesUnderOneOwnerAreRefused) {
    TLogComp* owner = Make(nullptr, "Owner");
    Make(owner, "Same");
    TLogComp* other = Make(owner, "Other");
    try {
        other->SetName("SAME");
        FAIL();
    } catch (const EComponentError& e) {
        EXPECT_EQ(e.Message(), "A component named SAME already exists");
    }
    FreeObj(owner);
}

TEST(Units, InitialiseInOrderFinaliseInReverseAndOnlyWhatRan) {
    EnsureBaseUnits();
    static std::vector<std::string> log;
    static bool failOnce = true;
    log.clear();
    RegisterUnit(
        "TestU1", [] { log.push_back("init U1"); }, [] { log.push_back("final U1"); });
    RegisterUnit(
        "TestU2", [] { log.push_back("init U2"); }, [] { log.push_back("final U2"); });
    RegisterUnit(
        "TestU3",
        [] {
            if (failOnce) {
                failOnce = false;
                throw Exception("U3 failed");
            }
            log.push_back("init U3");
        },
        [] { log.push_back("final U3"); });
    EXPECT_THROW(InitializeUnits(), Exception);
    // U3 failed: U2 and U1 (and the base) were finalised in reverse order.
    EXPECT_EQ(log, (std::vector<std::string>{"init U1", "init U2", "final U2", "final U1"}));
    EXPECT_FALSE(UnitInitialized("Base"));
    EXPECT_EQ(Application, nullptr);
    log.clear();
    InitializeUnits();
    EXPECT_EQ(log, (std::vector<std::string>{"init U1", "init U2", "init U3"}));
    EXPECT_TRUE(UnitInitialized("Base"));
    EXPECT_NE(Application, nullptr);
    EXPECT_NE(FindClassInfo("TButton"), nullptr);
}

}  // namespace

namespace {

TEST(Units, FormsAreFreedBeforeAnyUnitIsFinalised) {
    EnsureBaseUnits();
    static int formsAtFinal = -1;
    RegisterUnit("TestFormWatch", nullptr,
                 [] { formsAtFinal = Application ? Application->ComponentCount() : -2; });
    InitializeUnits();
    CreateComponent<TForm>(Application, CreateNew);
    ASSERT_EQ(Application->ComponentCount(), 1);
    FinalizeUnits();
    EXPECT_EQ(formsAtFinal, 0);
    InitializeUnits();
}

}  // namespace

namespace {
class TNamedItem : public TCollectionItem {
public:
    std::string Text;
    void SetText(const std::string& t) {
        Text = t;
        Changed(false);
    }
    void Assign(TPersistent* s) override { Text = dynamic_cast<TNamedItem&>(*s).Text; }
};

// Records what the collection reports: "+text" in, "-text" out, "*" whole, "=text" one item.
class TLogCollection : public TCollection {
public:
    TLogCollection() : TCollection([] { return CreateObj<TNamedItem>(); }) {}
    std::vector<std::string> Log;
    TNamedItem* At(int i) const { return static_cast<TNamedItem*>(Items(i)); }
    std::string Texts() const {
        std::string s;
        for (int i = 0; i < Count(); ++i) s += At(i)->Text;
        return s;
    }

protected:
    void Update(TCollectionItem* i) override {
        Log.push_back(i ? "=" + static_cast<TNamedItem*>(i)->Text : "*");
    }
    void Notify(TCollectionItem* i, TOperation op) override {
        Log.push_back((op == opInsert ? "+" : "-") + static_cast<TNamedItem*>(i)->Text);
    }
};
}  // namespace

TEST(Collections, ItemsComeGoMoveAndReportTheirChanges) {
    TLogCollection c;
    for (const char* t : {"a", "b", "c"}) static_cast<TNamedItem*>(c.Add())->SetText(t);
    EXPECT_EQ(c.Texts(), "abc");
    EXPECT_EQ(c.At(2)->Index(), 2);
    EXPECT_EQ(c.FindItemID(c.At(1)->ID()), c.At(1));
    EXPECT_THROW(c.Items(3), EListError);

    c.Log.clear();
    c.At(0)->SetIndex(5);  // past the end: moved last
    EXPECT_EQ(c.Texts(), "bca");
    c.At(2)->SetIndex(-1);
    EXPECT_EQ(c.Texts(), "abc");
    c.Delete(1);
    EXPECT_EQ(c.Texts(), "ac");
    FreeObj(c.At(0));  // an item freed on its own leaves the collection
    EXPECT_EQ(c.Texts(), "c");
    EXPECT_EQ(c.Log, (std::vector<std::string>{"*", "*", "-b", "*", "-a", "*"}));

    // Assign copies item by item and reports once at the end.
    TLogCollection src;
    for (const char* t : {"x", "y"}) static_cast<TNamedItem*>(src.Add())->SetText(t);
    c.Log.clear();
    c.Assign(&src);
    EXPECT_EQ(c.Texts(), "xy");
    EXPECT_EQ(c.Log, (std::vector<std::string>{"-c", "+", "+", "*"}));
    c.Log.clear();
    c.At(1)->SetText("z");
    EXPECT_EQ(c.Log, (std::vector<std::string>{"=z"}));
}
