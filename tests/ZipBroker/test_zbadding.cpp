// The adding side of the engine protocol: the command record of an add, the store-suffix
// list and the adding callbacks (new name, comment, level and extra data).
#include "zbcore_util.h"
#include "zbtest_util.h"

#include "ZipBroker/ZBDllOpr.h"

#include <gtest/gtest.h>

namespace {

// Checks what the component hands the engine for an add and how it answers the engine's questions.
// The tests play the engine: they fill a callback record and pass it to TZBDLLOpr::MainCallback,
// which finds its worker through CallerContext. The return value tells what kind of answer was
// given, and the answer itself comes back in the same record, so a new record is built for each
// question. Options and event handlers are set before Start, and Done closes the operation.
TZBCallbackRec Rec(TZBDLLOpr* w, int action, const void* msg = nullptr,
                   const void* msg2 = nullptr) {
    TZBCallbackRec r{};
    r.CallerContext = w;
    r.ActionCode = action;
    r.MsgP = msg;
    r.Msg2P = msg2;
    r.CheckCode = ZE_CALLBACK_CHECK;
    return r;
}

// A null MsgP reads as empty text, because a std::string must not be built from a null pointer.
// The text has to end with a zero byte, so replies holding binary data are read by their length
// instead.
std::string ReplyText(const TZBCallbackRec& r) {
    return r.MsgP ? static_cast<const char*>(r.MsgP) : "";
}

}  // namespace

TEST(ZBAdding, CommandRecordOfAnAdd) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    // Flags are compared whole, so a stray bit fails as well as a missing one. With AddDirNames
    // and AddSafe set, 0x21 remains, and the other options add to it: AddRecurseDirs gives 0x2000
    // and htdAllowUndo 0x800000. AddUpdate together with AddFreshen adds just 0x80, while
    // AddFreshen with AddMove adds 0x10100.
    struct Case {
        TZBAddOpts opts;
        TZBDeleteOpts del;
        uint32_t flags;
    } cases[] = {
        // no options: flat names (0x1000), not safe (0x4000), always 0x21
        {TZBAddOpts{}, htdFinal, 0x5021},
        {TZBAddOpts{AddDirNames, AddRecurseDirs, AddSafe}, htdFinal, 0x2021},
        {TZBAddOpts{AddDirNames, AddSafe}, htdAllowUndo, 0x800021},
        {TZBAddOpts{AddDirNames, AddSafe, AddUpdate, AddFreshen}, htdFinal, 0xA1},
        {TZBAddOpts{AddDirNames, AddSafe, AddFreshen, AddMove}, htdFinal, 0x10121},
        {TZBAddOpts{AddDirNames, AddSafe, AddEncrypt, AddHiddenFiles, AddNoSeparateDirs}, htdFinal,
         0x2020821},
        {TZBAddOpts{AddDirNames, AddSafe, AddArchiveOnly, AddResetArchive, AddNTFS}, htdFinal,
         0x8300021},
    };
    // One worker serves all rows, so an option left over from the previous row would show up in
    // the next row's flags.
    for (auto& c : cases) {
        z->SetAddOptions(c.opts);
        z->SetHowToDelete(c.del);
        z->AddCompLevel = 4;
        w->Start();
        TZBCommandRec* rec = w->AddCommandRecord("a.zip");
        EXPECT_EQ(rec->OptionFlags, c.flags) << std::hex << c.flags;
        EXPECT_EQ(rec->Param3, 4);
        // No row has AddFromDate, so the date field stays 0.
        EXPECT_EQ(rec->Param4, 0);
        EXPECT_EQ(rec->CheckWord, ZE_CHECK_WORD);
        // The record belongs to the caller, who gives it back before the operation is closed.
        TZBDLLOpr::FreeCommandRecord(rec);
        w->Done(true);
    }
    // From-date as an MS-DOS date and time; a date before 1980 gives 0.
    z->SetAddOptions(TZBAddOpts{AddFromDate});
    // The whole part counts days from 1899-12-30 and the fraction is the part of the day, so .5 is
    // noon.
    z->AddFrom = 45292.5;  // 2024-01-01 12:00
    w->Start();
    TZBCommandRec* rec = w->AddCommandRecord("a.zip");
    // The date fills the high word and the time the low one. The year counts from 1980: 2024 gives
    // 44, and 44 * 512 + 1 * 32 + 1 = 0x5821. Twelve hours shifted by 11 give 0x6000, so the field
    // holds 0x58216000.
    EXPECT_EQ(static_cast<uint32_t>(rec->Param4), ((44u << 9 | 1u << 5 | 1u) << 16) | (12u << 11));
    TZBDLLOpr::FreeCommandRecord(rec);
    w->Done(true);
    // Day 100 falls in April 1900, which the year field cannot express. AddFromDate is still set
    // here, so the 0 comes from the date and not from a missing option.
    z->AddFrom = 100.0;
    w->Start();
    rec = w->AddCommandRecord("a.zip");
    EXPECT_EQ(rec->Param4, 0);
    TZBDLLOpr::FreeCommandRecord(rec);
    w->Done(true);
}

TEST(ZBAdding, EncodingOfAnAddAndOwnerWindow) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    // Only zeoOEM and zeoUTF8 have a number of their own in the record; the other three choices
    // all reach the engine as 0.
    const std::pair<TZBEncodingOpts, int> cases[] = {
        {zeoAuto, 0}, {zeoNone, 0}, {zeoOEM, 2}, {zeoUTF8, 3}, {zeoUPath, 0}};
    for (auto& c : cases) {
        z->SetEncoding(c.first);
        w->Start();
        TZBCommandRec* rec = w->AddCommandRecord("a.zip");
        EXPECT_EQ(rec->NameEncoding, c.second) << c.first;
        TZBDLLOpr::FreeCommandRecord(rec);
        w->Done(true);
    }
    // The record and the component name the same window: the one of the component's dialogs.
    z->Unattended = false;
    w->Start();
    TZBCommandRec* rec = w->AddCommandRecord("a.zip");
    EXPECT_EQ(rec->OwnerWindow, static_cast<void*>(z->OwnerWindow()));
    EXPECT_EQ(z->OwnerWindow(), w->NotifyHandle());
    TZBDLLOpr::FreeCommandRecord(rec);
    w->Done(true);
}

TEST(ZBAdding, StoreSuffixListAnswersArgumentSeven) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    // Each suffix has a leading dot and a closing colon, the last one included. The extra suffixes
    // in the table are given as "doc;txt" and must come out in the same form, after the built-in
    // ones.
    const char* const all =
        ".gif:.png:.z:.zip:.zoo:.arc:.lzh:.arj:.taz:.tgz:.lha:.rar:.ace:.cab:.gz:.gzip:.jar:.exe:"
        ".jpg:.jpeg:.7zp:.mp3:.wmv:.wma:.dvr-ms:.avi:";
    struct Case {
        TZBAddStoreExts set;
        const char* ext;
        std::string list;
    } cases[] = {
        {TZBAddStoreExts::FromBits(ZBDefaultStoreSuffixBits), "", all},
        {TZBAddStoreExts::FromBits(ZBDefaultStoreSuffixBits), "doc;txt",
         std::string(all) + ".doc:.txt:"},
        {TZBAddStoreExts{assWMA, assGIF}, "", ".gif:.wmv:"},  // member 23 is "wmv"
        {TZBAddStoreExts{}, "", ""},
    };
    for (auto& c : cases) {
        z->SetAddStoreSuffixes(c.set);
        z->ExtAddStoreSuffixes = c.ext;
        w->Start();
        TZBCallbackRec r = Rec(w, ZE_CB_ARGUMENT);
        // Arg1 selects which argument is being asked for. An empty list is still answered as a
        // text, not as "no answer".
        r.Arg1 = ZE_ARG_STORESUFFIX;
        EXPECT_EQ(TZBDLLOpr::MainCallback(&r), ZE_REPLY_TEXT);
        EXPECT_EQ(ReplyText(r), c.list);
        w->Done(true);
    }
}

TEST(ZBAdding, NameCommentLevelAndExtraCallbacks) {
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    w->Start();
    // Unassigned events: no answer.
    TZBCallbackRec r = Rec(w, ZE_CB_ADDNAME, "a.txt", "C:/src/a.txt");
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), 0);
    r = Rec(w, ZE_CB_LEVEL, "a.txt");
    // Arg2 carries the level in both directions: the engine's proposal goes in, and it must still
    // be there when no handler changes it.
    r.Arg2 = 6;
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), 0);
    EXPECT_EQ(r.Arg2, 6);
    w->Done(true);

    AnsiString seenExt;
    z->OnSetAddName =
        TZBSetAddNameEvent([&](TObject*, TZBString& name, const TZBString& ext, bool& changed) {
            // Keeps the second text of the record as the handler sees it, to check that its
            // slashes have become backslashes.
            seenExt = ext;
            if (name == "a.txt") {
                name = "renamed/a.txt";
                changed = true;
            }
        });
    z->OnFileComment = TZBFileCommentEvent(
        [&](TObject*, const TZBString& name, TZBString& comment, bool& changed) {
            // The 300 characters exceed the 255 that a reply may hold. The appended "!" proves
            // that the handler was given the old comment.
            comment = name == "long" ? AnsiString(300, 'c') : comment + "!";
            changed = true;
        });
    // The handlers capture newLevel and changeExtra by reference, so the table below can steer
    // them without assigning new events.
    int newLevel = 0;
    z->OnSetAddLevel =
        TZBSetAddLevelEvent([&](TObject*, const TZBString&, int& level, bool& changed) {
            level = newLevel;
            changed = true;
        });
    bool changeExtra = false;
    z->OnFileExtra =
        TZBFileExtraEvent([&](TObject*, const TZBString&, AnsiString& extra, bool& changed) {
            if (!changeExtra) return;
            // The length is given because the data holds a zero byte, at which a plain literal
            // would end.
            extra = extra + AnsiString("\x01\x00\x02", 3);
            changed = true;
        });
    w->Start();
    r = Rec(w, ZE_CB_ADDNAME, "a.txt", "C:/src/a.txt");
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), ZE_REPLY_TEXT);
    EXPECT_EQ(ReplyText(r), "renamed/a.txt");
    EXPECT_EQ(seenExt, "C:\\src\\a.txt");
    // The handler is assigned but leaves this name alone, which must count as no answer.
    r = Rec(w, ZE_CB_ADDNAME, "b.txt", "b.txt");
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), 0);

    r = Rec(w, ZE_CB_COMMENT, "a.txt", "old");
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), ZE_REPLY_TEXT);
    EXPECT_EQ(ReplyText(r), "old!");
    EXPECT_EQ(r.Arg1, 4);
    r = Rec(w, ZE_CB_COMMENT, "long", "");
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), ZE_REPLY_TEXT);
    EXPECT_EQ(r.Arg1, 255);  // cut to 255 bytes

    // The result is a sum: 2 for a new level, 1 for new extra data. The handler says "changed" in
    // every row, so for 12 and -1 it is the range check that keeps Arg2 at 6.
    struct Case {
        int level;
        bool extra;
        int result;
        int arg2;
    } cases[] = {
        {3, false, 2, 3},   // level changed
        {12, false, 0, 6},  // out of range: not taken
        {3, true, 3, 3},    // both
        {-1, true, 1, 6},   // only the extra data
    };
    const char data[] = {'\x0a', '\x00', '\x00', '\x00'};
    for (auto& c : cases) {
        newLevel = c.level;
        changeExtra = c.extra;
        r = Rec(w, ZE_CB_LEVEL, "a.txt", data);
        // The extra data contains zero bytes, so its length travels in Arg1: 4 bytes go in, and 4
        // + 3 = 7 come back.
        r.Arg1 = 4;
        r.Arg2 = 6;
        EXPECT_EQ(TZBDLLOpr::MainCallback(&r), c.result) << c.level << c.extra;
        EXPECT_EQ(r.Arg2, c.arg2);
        if (c.extra) {
            // Stops the test here on a wrong length, since the next check reads 7 bytes from MsgP.
            ASSERT_EQ(r.Arg1, 7);
            EXPECT_EQ(std::string(static_cast<const char*>(r.MsgP), 7),
                      std::string("\x0a\x00\x00\x00\x01\x00\x02", 7));
        }
    }
    // A cancel pending while a comment is asked ends the operation.
    w->SetCancel(11007);
    r = Rec(w, ZE_CB_COMMENT, "a.txt", "");
    // The comment handler is still assigned and would report a change, but the cancel takes
    // precedence over its answer.
    EXPECT_EQ(TZBDLLOpr::MainCallback(&r), ZE_CB_CANCELLED);
    w->Done(false);
}

TEST(ZBAdding, ANameOrCommentGivenBackAsShownIsNoChange) {
    // Shown in the ANSI code page, these texts carry escapes for what it lacks: a handler
    // that says "changed" but leaves them must not have the engine store the escapes.
    TBrokerHolder z;
    TZBDLLOpr* w = z->Worker();
    z->OnSetAddName = TZBSetAddNameEvent(
        [](TObject*, TZBString&, const TZBString&, bool& changed) { changed = true; });
    z->OnFileComment = TZBFileCommentEvent(
        [](TObject*, const TZBString&, TZBString&, bool& changed) { changed = true; });
    const wchar_t name[] = L"\u65E5\u672C.txt", comment[] = L"\u6CE8";
    w->Start();
    for (int action : {ZE_CB_ADDNAME, ZE_CB_COMMENT}) {
        TZBCallbackRec r = Rec(w, action, name, action == ZE_CB_COMMENT ? comment : name);
        // MsgP and Msg2P are untyped, so this mark is what tells the callback to read them as wide
        // characters.
        r.IsWide = ZE_TEXT_WIDE;
        EXPECT_EQ(TZBDLLOpr::MainCallback(&r), 0) << action;
    }
    w->Done(true);
}
