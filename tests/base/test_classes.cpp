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

// A component that does not care about its siblings.
class TDeafComp : public TLogComp {
public:
    explicit TDeafComp(TComponent* owner, bool deaf = true) : TLogComp(owner) {
        SetHearsSiblings(!deaf);
    }
    void Hear(bool on) { SetHearsSiblings(on); }
};

// Siblings hear of each other's coming and going, except those that said they do not care;
// the owner keeps every component either way, and one that listens again hears again.
TEST(Components, OnlyListeningSiblingsHearOfEachOther) {
    TLogComp* owner = Make(nullptr, "Owner");
    TLogComp* a = Make(owner, "A");
    auto* deaf = CreateComponent<TDeafComp>(owner);
    deaf->SetName("D");
    TLogComp* b = Make(owner, "B");
    auto* late = CreateComponent<TDeafComp>(owner, false);  // hears from the start
    late->SetName("L");
    FreeObj(Make(owner, "X"));
    EXPECT_EQ(a->Seen, std::vector<std::string>{"A saw X go"});
    EXPECT_EQ(b->Seen, std::vector<std::string>{"B saw X go"});
    EXPECT_EQ(late->Seen, std::vector<std::string>{"L saw X go"});
    EXPECT_TRUE(deaf->Seen.empty());
    EXPECT_EQ(owner->ComponentCount(), 4);

    deaf->Hear(true);
    FreeObj(b);
    EXPECT_EQ(deaf->Seen, std::vector<std::string>{"D saw B go"});
    late->Hear(false);
    FreeObj(a);
    EXPECT_EQ(deaf->Seen, (std::vector<std::string>{"D saw B go", "D saw A go"}));
    EXPECT_EQ(late->Seen, (std::vector<std::string>{"L saw X go", "L saw B go"}));
    EXPECT_EQ(owner->ComponentCount(), 2);
    // Freed out of order, the owner lets go of each.
    FreeObj(deaf);
    EXPECT_EQ(owner->ComponentCount(), 1);
    EXPECT_EQ(owner->Components(0), late);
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

TEST(Components, SiblingsHearOfEachOthersRemoval) {
    TLogComp* owner = Make(nullptr, "Owner");
    TLogComp* a = Make(owner, "A");
    TLogComp* b = Make(owner, "B");
    Make(owner, "C");
    FreeObj(b);
    EXPECT_EQ(a->Seen, std::vector<std::string>{"A saw B go"});
    FreeObj(owner);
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
