// The control bases: repaint rules, bounds-change flags, image-list links, theme modes, and
// the library's utilities.
#include "ControlsTestEnv.h"

#include "controls/VisApp.h"
#include "controls/VisCont.h"
#include "controls/VisProcs.h"

#include <gtest/gtest.h>

namespace {
// A transparent control that counts its paints.
class TCountingControl : public TVisGraphicControl {
public:
    explicit TCountingControl(TComponent* owner) : TVisGraphicControl(owner) {}
    int Paints = 0;
    int Themes = 0;
    // An opaque control paints at once on a change while a transparent one waits for a later paint
    // message, so a test that wants to count paints calls this first.
    void MakeOpaque() { SetOpaque(); }
    // Counts first, then hands on to the base, so the control still does its own theme handling.
    void ThemeChanged() override {
        ++Themes;
        TVisGraphicControl::ThemeChanged();
    }

protected:
    // Draws nothing and does not call the base: the count alone shows that a paint took place.
    void Paint() override { ++Paints; }
};
}  // namespace

// Goes through the conditions for a direct repaint one at a time, with the running count after
// each: no parent (0), a parent without a window (0), a parent with one (1), then the update lock.
TEST(BaseControl, ChangedRepaintNeedsAParentWindow) {
    auto* c = CreateComponent<TCountingControl>(nullptr);
    c->MakeOpaque();
    c->ChangedRepaint();
    c->Bevel()->SetMode(bmEdge);
    EXPECT_EQ(c->Paints, 0);
    auto* host = CreateObj<TForm>(nullptr, CreateNew);
    c->SetParent(host);
    c->ChangedRepaint();  // the parent has no window yet
    EXPECT_EQ(c->Paints, 0);
    // Called for its effect: asking for the handle makes the window, and from here on the parent
    // can be painted on.
    host->Handle();
    c->ChangedRepaint();
    EXPECT_EQ(c->Paints, 1);
    c->BeginUpdate();
    // Both the property change and the explicit request fall inside the update block, so the count
    // stays at 1.
    c->Bevel()->SetMode(bmStandard);
    c->ChangedRepaint();
    EXPECT_EQ(c->Paints, 1);
    // false ends the block without a paint: what was held back is dropped, not made up for.
    c->EndUpdate(false);
    EXPECT_EQ(c->Paints, 1);
    c->BeginUpdate();
    // true paints once although nothing changed inside this block, so the flag decides and not a
    // record of changes.
    c->EndUpdate(true);
    EXPECT_EQ(c->Paints, 2);
    // The control was made without an owner, so the test frees it itself, before the form it sits
    // on.
    FreeObj(c);
    FreeObj(host);
}

TEST(BaseControl, TransparentControlsInvalidateInsteadOfPainting) {
    TForm* host = MakeHostForm();
    auto* c = CreateComponent<TCountingControl>(host);
    c->SetParent(host);
    EXPECT_TRUE(c->IsTransparent());
    // The same kind of change paints an opaque control at once. Here it leaves the count at 0, as
    // no paint message is handled before the check.
    c->Bevel()->SetMode(bmEdge);
    EXPECT_EQ(c->Paints, 0);
    FreeObj(host);
}

// The flags add up: 1 for a new size, 2 for a new position, 3 for both. A call that changes
// neither raises no event.
TEST(BaseControl, BoundsChangeFlags) {
    auto* c = CreateComponent<TCountingControl>(nullptr);
    std::vector<int> flags;
    c->OnBoundsChange = TVisBoundsChangeEvent([&](TObject*, int f) { flags.push_back(f); });
    // Reported as a move alone, so the test relies on a new control being 30 x 30 already.
    c->SetBounds(5, 5, 30, 30);  // moved
    c->SetBounds(5, 5, 40, 30);  // resized
    c->SetBounds(6, 5, 41, 30);  // both
    c->SetBounds(6, 5, 41, 30);  // nothing
    EXPECT_EQ(flags, (std::vector<int>{2, 1, 3}));
    // While loading, the event is held back: the next call changes position and size, yet the list
    // keeps its three entries.
    c->SetLoading(true);
    c->SetBounds(0, 0, 1, 1);
    EXPECT_EQ(flags.size(), 3u);
    FreeObj(c);
}

// The control holds the same list in two places, directly and through its alpha object. Freeing
// the list must clear both, or they would be left pointing at freed memory.
TEST(BaseControl, RemovedImageListClearsTheLink) {
    auto* owner = CreateComponent<TComponent>(nullptr);
    auto* list = CreateComponent<TImageList>(owner);
    auto* c = CreateComponent<TCountingControl>(owner);
    c->SetImageList(list);
    c->BitmapEffects()->AlphaBlend()->SetImageList(list);
    EXPECT_EQ(c->ImageList(), list);
    FreeObj(list);
    EXPECT_EQ(c->ImageList(), nullptr);
    EXPECT_EQ(c->BitmapEffects()->AlphaBlend()->ImageList(), nullptr);
    FreeObj(owner);
}

// Siblings hear only what they asked for, but what they rely on still reaches them: a
// control hears that the alpha object's image list went (it does not watch it otherwise), and
// a list nested in a container hears that an item of its went from the form that owns it.
TEST(BaseControl, SiblingsStillHearWhatTheyRelyOn) {
    auto* owner = CreateComponent<TComponent>(nullptr);
    auto* linked = CreateComponent<TImageList>(owner);
    auto* alpha = CreateComponent<TImageList>(owner);
    auto* c = CreateComponent<TCountingControl>(owner);
    c->SetImageList(linked);
    c->BitmapEffects()->AlphaBlend()->SetImageList(alpha);
    // Only the alpha object names this list. Its link must go while the control's own link, to the
    // other list, stays.
    FreeObj(alpha);
    EXPECT_EQ(c->BitmapEffects()->AlphaBlend()->ImageList(), nullptr);
    EXPECT_EQ(c->ImageList(), linked);

    auto* box = CreateComponent<TVisContainer>(owner);
    auto* item = CreateComponent<TVisStringListItem>(owner);
    box->StringList()->Add(item);
    ASSERT_EQ(box->StringList()->Count(), 1);
    owner->RemoveComponent(item);  // no longer the form's: it leaves the list it was in
    EXPECT_EQ(box->StringList()->Count(), 0);
    EXPECT_EQ(item->Container(), nullptr);
    // Removed from its owner but still alive, the item now belongs to the test, which has to free
    // it.
    FreeObj(item);
    FreeObj(owner);
}

TEST(BaseControl, ThemeModesAndMessages) {
    auto* c = CreateComponent<TCountingControl>(nullptr);
    c->SetThemeMode(ttmPlatform);
    // Setting a mode tells the control once; setting the same mode again does not, so the count
    // stays at 1.
    EXPECT_EQ(c->Themes, 1);
    c->SetThemeMode(ttmPlatform);
    EXPECT_EQ(c->Themes, 1);
    c->SetThemeGlobalMode(true);
    EXPECT_EQ(c->Themes, 2);
    c->SetThemeMode(ttmNone);  // the global mode rules: no theme change
    EXPECT_EQ(c->Themes, 2);
    // Each of the two theme messages adds one call, 2 to 4, and the Windows message is answered
    // with 1.
    EXPECT_EQ(c->Perform(WM_THEMECHANGED), 1);
    c->Perform(VIS_THEMECHANGE);
    EXPECT_EQ(c->Themes, 4);
    // This switch belongs to the application object that all tests share, so it is turned on again
    // before the test ends.
    VisApplication()->ThemesEnabled = false;
    EXPECT_EQ(c->EffectiveThemeMode(), ttmNone);
    VisApplication()->ThemesEnabled = true;
    EXPECT_EQ(c->PackageCode(), 25);
    FreeObj(c);
}

TEST(BaseControl, MouseEnterAndExitEvents) {
    auto* c = CreateComponent<TCountingControl>(nullptr);
    int enter = 0, exit = 0;
    c->OnMouseEnter = TNotifyEvent([&](TObject*) { ++enter; });
    c->OnMouseExit = TNotifyEvent([&](TObject*) { ++exit; });
    c->Perform(CM_MOUSEENTER);
    c->Perform(CM_MOUSELEAVE);
    // Disabled, the control ignores the next enter message, which is why the count ends at 1 after
    // two of them.
    c->SetEnabled(false);
    c->Perform(CM_MOUSEENTER);
    EXPECT_EQ(enter, 1);
    EXPECT_EQ(exit, 1);
    FreeObj(c);
}

TEST(Utilities, StringsAndPaths) {
    EXPECT_TRUE(IsBlank(""));
    EXPECT_TRUE(IsBlank("   "));
    EXPECT_FALSE(IsBlank(" a "));
    // A backslash is added only where the last character is not one already; an empty path becomes
    // a lone backslash.
    EXPECT_EQ(AddBackslash("C:\\x"), "C:\\x\\");
    EXPECT_EQ(AddBackslash("C:\\x\\"), "C:\\x\\");
    EXPECT_EQ(AddBackslash(""), "\\");
    EXPECT_EQ(RemoveBackslash("C:\\x\\"), "C:\\x");
    EXPECT_EQ(RemoveBackslash("C:\\x"), "C:\\x");
    // Positions count from 1 and from the start of the string, wherever the search begins. In
    // "xxabyyab" the matches are at 3 and 7; a search from 4 finds 7, and from 8 only "b" is left,
    // so the answer is 0.
    EXPECT_EQ(PosFrom("ab", "xxabyyab", 1), 3);
    EXPECT_EQ(PosFrom("ab", "xxabyyab", 4), 7);
    EXPECT_EQ(PosFrom("ab", "xxabyyab", 8), 0);
    EXPECT_EQ(PosFrom("", "abc", 1), 0);
    EXPECT_EQ(PosFrom("a", "", 1), 0);
    // No folder stands behind this kind, and the result stays empty even when a trailing backslash
    // is asked for.
    EXPECT_EQ(VisGetPath(ppFixed, true), "");
    EXPECT_EQ(VisGetPath(ppProgram, true), ExtractFilePath(ParamStr(0)));
    EXPECT_EQ(VisGetPath(ppProgram, false),
              ExcludeTrailingPathDelimiter(ExtractFilePath(ParamStr(0))));
    char win[MAX_PATH];
    GetWindowsDirectoryA(win, MAX_PATH);
    EXPECT_TRUE(SameText(VisGetPath(ppWindows, false), win));
    EXPECT_TRUE(SameText(VisGetPath(ppWindows, true), AddBackslash(win)));
}

TEST(Utilities, StreamStrings) {
    auto* s = CreateObj<TMemoryStream>();
    WriteStringToStream("hello", s);
    WriteStringToStream("", s);
    // Only the characters are written, with no length or terminator: five bytes for "hello" and
    // none for the empty string. A reader must therefore know the length.
    EXPECT_EQ(s->Size(), 5);
    s->Seek(0, soBeginning);
    AnsiString r;
    ReadStringFromStream(s, 3, r);
    EXPECT_EQ(r, "hel");
    // Three of the five bytes are read, so two are left and asking for nine raises.
    EXPECT_THROW(ReadStringFromStream(s, 9, r), EReadError);
    FreeObj(s);
}

TEST(Utilities, SystemQueries) {
    EXPECT_GT(VisGetVersionInfo(0), 0u);
    // An index outside the known values answers 0 instead of raising.
    EXPECT_EQ(VisGetVersionInfo(8), 0u);
    EXPECT_EQ(VisGetVersionInfo(-1), 0u);
    EXPECT_GT(VisDisplayColorDepth(), 0);
    const TVisOSInfo& os = VisOS();
    EXPECT_TRUE(os.NTFamily);
    EXPECT_GE(os.Index, osWinNT);
    EXPECT_LE(os.Index, osWin7);
    EXPECT_EQ(os.AtLeast2000, VisGetVersionInfo(0) >= 5);
}

TEST(BaseControl, ThemeBroadcastReachesTheControlsOfVisibleForms) {
    TForm* host = MakeHostForm();
    auto* c = CreateComponent<TCountingControl>(host);
    c->SetParent(host);
    c->SetThemeMode(ttmPlatform);
    // Setting the mode has already counted, so the checks compare with this value and not with 0.
    const int before = c->Themes;
    VisApplication()->BroadcastThemeChange();  // the form is hidden: its controls hear nothing
    EXPECT_EQ(c->Themes, before);
    host->Show();
    VisApplication()->BroadcastThemeChange();
    EXPECT_EQ(c->Themes, before + 1);
    FreeObj(host);
}

namespace {
struct TItem : IVisControllerItem {
    TVisBaseController* Controller = nullptr;
    int Changes = 0;
    void ControllerChanged() override { ++Changes; }
    // Called by the controller when the item is removed and when the controller itself is freed,
    // so the item does not keep a dead pointer.
    void ClearController() override { Controller = nullptr; }
};
}  // namespace

TEST(BaseControl, ControllerNotifiesItsItemsAndLetsThemGo) {
    auto* ctl = CreateComponent<TVisBaseController>(nullptr);
    TItem a, b;
    a.Controller = b.Controller = ctl;
    ctl->AddItem(&a);
    ctl->AddItem(&b);
    int own = 0;
    ctl->OnChange = TNotifyEvent([&](TObject*) { ++own; });
    ctl->Change();
    EXPECT_EQ(own, 1);
    EXPECT_EQ(a.Changes, 1);
    EXPECT_EQ(b.Changes, 1);
    ctl->BeginUpdate();
    // Held back during the update; EndUpdate(true) then sends a single notification to the event
    // and to the items.
    ctl->Change();
    EXPECT_EQ(own, 1);
    ctl->EndUpdate(true);
    EXPECT_EQ(own, 2);
    EXPECT_EQ(a.Changes, 2);
    ctl->RemoveItem(&a);
    EXPECT_EQ(a.Controller, nullptr);
    ctl->RemoveItem(&a);  // absent: nothing
    // a was removed above, so b is the item still registered, and freeing the controller must
    // clear its pointer.
    FreeObj(ctl);
    EXPECT_EQ(b.Controller, nullptr);
}

TEST(AppObjectLifetime, FreedAtShutdownAndMadeAgainAtStartUp) {
    TVisApplication* app = VisApplication();
    ASSERT_NE(app, nullptr);
    // An active entry gives the pool a window, whose end can then be checked.
    app->TimerPool()->Add(1, 1, 0);
    app->TimerPool()->SetActive(true);
    // Kept as a plain handle, because the pool cannot be asked once the application object is
    // gone.
    const HWND poolWindow = app->TimerPool()->WindowHandle();
    ASSERT_TRUE(IsWindow(poolWindow));
    VisClassFinalize();
    EXPECT_EQ(VisApplication(), nullptr);
    EXPECT_FALSE(IsWindow(poolWindow));
    // Later tests need the application object, so it is made again here. It starts afresh: the
    // entry added above is not in the new pool.
    VisClassInitialize();
    ASSERT_NE(VisApplication(), nullptr);
    EXPECT_NE(VisApplication()->MappingHandle(), nullptr);
    EXPECT_EQ(VisApplication()->TimerPool()->EntryCount(), 0);
}
