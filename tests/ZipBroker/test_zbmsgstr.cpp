// Message texts, languages of the "ZEResSTR" resource (built from lang_test.txt into this
// program), the LZ77 expander and the exception class.
#include "ZipBroker/ZBDllLoad.h"
#include "ZipBroker/ZBErrors.h"
#include "ZipBroker/ZBMsgStr.h"
#include "ZipBroker/ZBMsgTable.h"

#include <gtest/gtest.h>

namespace {

// Language and load hook are static state shared by all tests here. The destructor puts both back
// even when an ASSERT leaves the test early, so the next test starts with "US" and no hook.
struct LanguageReset {
    ~LanguageReset() {
        ZBMsgStr::SetLanguage("US");
        SetLoadStrHook(TZBLoadStrEvent());
    }
};

// The caller owns the stream returned. Writing leaves the position at the end, so it is set back
// to 0 for the reader; empty input gives an empty stream.
TMemoryStream* StreamOf(const std::string& bytes) {
    auto* s = new TMemoryStream();
    if (!bytes.empty()) s->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    s->SetPosition(0);
    return s;
}

// Lowest byte first whatever the host's byte order: Le32(9) is 09 00 00 00.
std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// The length told to Expand is a parameter of its own, so a test can claim more or less than the
// stream holds. What was written is handed back even when the result is an error.
int ExpandBytes(const std::string& in, std::string& out, int64_t len) {
    std::unique_ptr<TMemoryStream> src(StreamOf(in));
    TMemoryStream dst;
    int r = Expand(&dst, src.get(), len);
    out.assign(static_cast<const char*>(dst.Memory()), static_cast<size_t>(dst.Size()));
    return r;
}

}  // namespace

TEST(ZBMsgStr, EveryBuiltInTextResolvesExactly) {
    LanguageReset reset;
    ZBMsgStr::SetLanguage("US");
    for (int i = 0; i < ZBDefaultTextCount; ++i)
        EXPECT_EQ(LoadZipStr(ZBDefaultTexts[i].Id), ZBDefaultTexts[i].Text) << ZBDefaultTexts[i].Id;
    // The loop compares the table with itself, so these literals are what notices a changed table
    // text. The "%d" of 10125 stays unfilled, since LoadZipStr only looks texts up.
    EXPECT_EQ(LoadZipStr(10102), "Error - no zip file specified!");
    EXPECT_EQ(LoadZipStr(11024), "UnKnown error in function ReadSpan(), WriteSpan(), "
                                 "ChangeFileDetails() or CopyZippedFiles()\n");
    EXPECT_EQ(LoadZipStr(10125), " Unknown error %d");
}

TEST(ZBMsgStr, MissingIdGivesFallbackText) {
    EXPECT_EQ(LoadZipStr(10097), "Resource missing for 10097");
    EXPECT_EQ(LoadZipStr(-5), "Resource missing for -5");
    EXPECT_EQ(LoadZipStr(99999), "Resource missing for 99999");
}

TEST(ZBMsgStr, HookReplacesTextOnlyWhenItAnswers) {
    LanguageReset reset;
    // The hook answers through its string parameter: it fills it for 10109, empties it for 10110
    // and leaves it alone for other ids. Only the first counts as an answer.
    SetLoadStrHook(TZBLoadStrEvent([](int id, AnsiString& s) {
        if (id == 10109)
            s = "inactive!";
        else if (id == 10110)
            s.clear();
    }));
    EXPECT_EQ(LoadZipStr(10109), "inactive!");
    EXPECT_EQ(LoadZipStr(10110), "Index (%d) outside range 0..%d");  // empty answer ignored
    EXPECT_EQ(LoadZipStr(10111), "Temporary zipfile: %s");
}

TEST(ZBMsgStr, LanguageResourceSwitchesTextsAndFallsBack) {
    LanguageReset reset;
    // Names are matched without regard to case and reported in upper case.
    EXPECT_EQ(ZBMsgStr::SetLanguage("de"), "DE");
    EXPECT_EQ(ZBMsgStr::GetLanguage(), "DE");
    EXPECT_EQ(LoadZipStr(10102), "Fehler - keine Zip-Datei angegeben!");
    EXPECT_EQ(LoadZipStr(11036), "Dieses Archiv ist kein g\xFCltiges Zip-Archiv");
    EXPECT_EQ(LoadZipStr(10222), "&Gut");
    // ids the language lacks come from the built-in table
    EXPECT_EQ(LoadZipStr(10109), "not Active");
    // Index 0 stands for the language in use, here German, and not for the first one in the
    // resource.
    EXPECT_EQ(ZBMsgStr::GetLanguageInfo(0, 0), "0x0407");

    // by language id: primary language and full id
    EXPECT_EQ(ZBMsgStr::SetLanguage("$040C"), "FR");
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // 'c' of "chec" would become part of \xC9.
    EXPECT_EQ(LoadZipStr(10650), "\xC9"
                                 "chec du chargement de %s");
    EXPECT_EQ(ZBMsgStr::SetLanguage("7"), "DE");  // primary language 7 = German
    // 1036 is 0x040C in decimal, the same id as "$040C" above.
    EXPECT_EQ(ZBMsgStr::SetLanguage("1036"), "FR");
}

TEST(ZBMsgStr, UnknownLanguagesKeepTheDefault) {
    LanguageReset reset;
    // An empty result means that no resource language was chosen, which covers "US" itself as its
    // texts are built in. 70000 does not fit the 16 bits of a language id, and 1049 (0x0419) is a
    // well-formed id that the resource lacks.
    struct Case {
        const char* text;
    } cases[] = {{"US"}, {"?"}, {""}, {"XX"}, {"70000"}, {"1049"}};
    for (auto& c : cases) {
        EXPECT_EQ(ZBMsgStr::SetLanguage(c.text), "") << c.text;
        EXPECT_EQ(LoadZipStr(10102), "Error - no zip file specified!") << c.text;
        EXPECT_EQ(ZBMsgStr::GetLanguage(), "US") << c.text;
    }
    // a later selection still works after the failed ones
    EXPECT_EQ(ZBMsgStr::SetLanguage("FR"), "FR");
    // "*": the user's language, found only when the resource holds that very id
    const int user = static_cast<int>(GetUserDefaultLCID() & 0xFFFF);
    // The expected value depends on the machine: a user with Swiss German (0x0807) gets "",
    // because "*" does not fall back to the primary language as "7" does.
    EXPECT_EQ(ZBMsgStr::SetLanguage("*"), user == 0x0407 ? "DE" : user == 0x040C ? "FR" : "");
}

TEST(ZBMsgStr, LanguageInfo) {
    LanguageReset reset;
    ZBMsgStr::SetLanguage("US");
    EXPECT_EQ(ZBMsgStr::GetLanguageInfo(0, 0), "0x0409");
    EXPECT_EQ(ZBMsgStr::GetLanguageInfo(0, -1), "US");
    // Indexes from 1 follow the order of the entries in the resource, DE and then FR. An index
    // past the last one gives "><" for every kind of info.
    EXPECT_EQ(ZBMsgStr::GetLanguageInfo(1, -1), "DE");
    EXPECT_EQ(ZBMsgStr::GetLanguageInfo(2, 0), "0x040C");
    EXPECT_EQ(ZBMsgStr::GetLanguageInfo(5, -1), "><");
    EXPECT_EQ(ZBMsgStr::GetLanguageInfo(5, 0), "><");
    // Windows supplies this text, so the test asks only that there is one.
    EXPECT_FALSE(ZBMsgStr::GetLanguageInfo(1, LOCALE_SENGLANGUAGE).empty());
}

TEST(ZBMsgStr, ExpandLiteralsAndOverlappingReference) {
    // "abc", then a reference to the ring start (4080) of 6 bytes: the copy overlaps itself.
    std::string in = Le32(9) + std::string("\x07", 1) + "abc" + std::string("\xF0\xF3", 2);
    std::string out;
    EXPECT_EQ(ExpandBytes(in, out, static_cast<int64_t>(in.size())), 0);
    EXPECT_EQ(out, "abcabcabc");
}

TEST(ZBMsgStr, ExpandResults) {
    // Eight bytes: the size 3, a flag byte for three literals, and the literals. Most cases below
    // change one thing in it, either the bytes or the length claimed for them.
    const std::string good = Le32(3) + std::string("\x07", 1) + "xyz";
    std::string out;
    struct Case {
        std::string in;
        int64_t len;
        int want;
    } cases[] = {
        {good, int64_t(good.size()), 0},
        {Le32(4) + std::string("\x07", 1) + "xyz", int64_t(good.size()), -2},  // size differs
        {good.substr(0, 6), int64_t(good.size()), -1},                         // cut short
        {good + "!!", int64_t(good.size() + 2), -1},                           // trailing bytes
        {good, int64_t(good.size()) - 1, -2},                                  // length too small
        {Le32(3) + std::string("\x00\x05", 2), 6, -2},  // reference without b2
        {std::string("\x01\x00", 2), 2, -1},            // no size
    };
    for (auto& c : cases) EXPECT_EQ(ExpandBytes(c.in, out, c.len), c.want) << c.in.size();
}

TEST(ZBMsgStr, ExpandStopsOnAHugeDeclaredSizeWithoutEndlessOutput) {
    // a reference loop: each group adds 8 x 18 bytes; input ends soon, so output stays small
    std::string in = Le32(0xFFFFFFFF);
    // The flag byte 0x00 makes all eight items references, and each 0F 0F copies 15 + 3 = 18
    // bytes. Four groups give at most 4 * 8 * 18 = 576 bytes, far below the declared size, hence
    // -2.
    for (int i = 0; i < 4; ++i) in += std::string("\x00", 1) + std::string(16, '\x0F');
    std::string out;
    EXPECT_EQ(ExpandBytes(in, out, static_cast<int64_t>(in.size())), -2);
    EXPECT_LE(out.size(), 4u * 8 * 18);
}

TEST(ZBMsgStr, DamagedLanguageEntriesAreRefused) {
    // header claims more data than there is; data that expands badly; an image too large
    std::string name = "XX";
    // An entry is language id, data size and name length, each 16 bits with the low byte first,
    // then the name and the packed data. This one claims 0x40 = 64 bytes of data and has 4.
    std::string shortEntry = std::string("\x07\x04\x40\x00\x02\x00", 6) + name + Le32(3);
    // The data size of 5 is right here, but the data declare 9 bytes of output and end after the
    // flag byte.
    std::string badData = std::string("\x07\x04\x05\x00\x02\x00", 6) + name + Le32(9) + "\x01";
    // Only the declared size matters: 60000 is refused as too large for an image, although the
    // entry itself is well formed.
    std::string big = Le32(60000);
    std::string bigEntry = std::string("\x07\x04", 2) + std::string(1, char(big.size() & 0xFF)) +
                           std::string(1, char(big.size() >> 8)) + std::string("\x02\x00", 2) +
                           name + big;
    for (const std::string& e : {shortEntry, badData, bigEntry, std::string("\x07\x04", 2)}) {
        std::unique_ptr<TMemoryStream> s(StreamOf(e));
        // Old content shows that a refused entry clears the image and does not leave the text of
        // an earlier language behind.
        AnsiString image = "old";
        EXPECT_EQ(ZBMsgStr::LoadLanguageEntry(image, s.get()), 0);
        EXPECT_TRUE(image.empty());
    }
}

TEST(ZBMsgStr, FindStringSurvivesDamagedImages) {
    // resource headers whose sizes point past the end, and garbage, give ""
    std::string img = Le32(0xFFFF) + Le32(32) + std::string(24, '\xFF') + std::string(3, '\xFF');
    EXPECT_EQ(ZBMsgStr::FindString(img, 10102), "");
    std::string tiny(10, '\x01');
    EXPECT_EQ(ZBMsgStr::FindString(tiny, 10102), "");
    // With both sizes 0, a search that moves on by the sizes it reads would stay at the same place
    // forever.
    std::string zeroSizes = Le32(0) + Le32(0) + std::string(40, '\0');
    EXPECT_EQ(ZBMsgStr::FindString(zeroSizes, 10102), "");
}

// ---- EZipBroker ----------------------------------------------------------------------------------

TEST(EZipBroker, IdsAndTexts) {
    // The ids of the component and the engine come out positive whichever sign they had; -5 is
    // neither and keeps its sign. Without arguments a "%d" in the text stays as it is.
    struct Case {
        int id;
        int want;
        const char* text;
    } cases[] = {
        {-11011, 11011, "Error while reading the End Of Central Directory"},
        {-5, -5, "Resource missing for -5"},
        {11603, 11603, "System error: %d"},
        {-11603, 11603, "System error: %d"},
        {-11654, 11654, "Fatal error"},  // engine results travel positive too
        {-11684, 11684, "Unknown engine error"},
    };
    for (auto& c : cases) {
        EZipBroker e(c.id, true);
        EXPECT_EQ(e.Ident(), c.want) << c.id;
        EXPECT_EQ(e.Message(), c.text) << c.id;
        EXPECT_TRUE(e.Display());
    }
}

TEST(EZipBroker, FormattedConstructors) {
    // The sign is dropped before the text is looked up, so -10650 formats the text of 10650.
    EZipBroker a(-10650, {AnsiString("C:\\x\\RirAvo190.dll")});
    EXPECT_EQ(a.Ident(), 10650);
    EXPECT_EQ(a.Message(), "Failed to load C:\\x\\RirAvo190.dll");
    EZipBroker b(10112, AnsiString("Source"));
    EXPECT_EQ(b.Message(), "Busy + Source");
    EXPECT_EQ(b.TheMessage(false), "Busy + Source");
    EZipBroker c(10124, 37);
    EXPECT_EQ(c.Message(), "critical DLL Error 37");
    EZipBroker d(10182, AnsiString("a"), AnsiString("b\xE9"));
    EXPECT_EQ(d.TheMessage(true),
              "Copying a file from 'a' to 'b\xE9' failed");  // arguments as they are
    // a text wanting more arguments than given: the format error travels instead
    EXPECT_THROW(EZipBroker(10110, 5), EConvertError);
    // An exception made from bare text has no id of its own and reports 11049.
    EZipBroker t("plain text", false);
    EXPECT_EQ(t.Ident(), 11049);
    EXPECT_FALSE(t.Display());
}

TEST(EZipBroker, AbortIsNeverShown) {
    EZipAbort a;
    EXPECT_EQ(a.Ident(), 10128);
    EXPECT_EQ(a.Message(), "User Abort");
    EXPECT_FALSE(a.Display());
}

// ---- damaged language resources ------------------------------------------------------------------

namespace {

// The bytes of this program's "ZEResSTR" resource (lang_test.txt).
std::string ResourceBytes() {
    // A null module name means this program's own file, and resource type 10 is RT_RCDATA.
    TResourceStream res(GetModuleHandleA(nullptr), "ZEResSTR", MAKEINTRESOURCEA(10));
    std::string b(static_cast<size_t>(res.Size()), '\0');
    res.ReadBuffer(&b[0], static_cast<int32_t>(b.size()));
    return b;
}

// Every reader of a resource on one damaged copy: none may raise or read past the bytes
// (a read past them shows as a crash or a text that is not in the copy's tables).
void ReadAllOf(const std::string& bytes) {
    for (const char* want : {"DE", "FR", "xx"}) {
        // Each search gets a stream of its own, as the readers move the position.
        std::unique_ptr<TMemoryStream> s(StreamOf(bytes));
        AnsiString name = want;
        int id = 0;
        // Name and id are both input and output: with id 0 the name is sought, with an empty name
        // the id. On success the stream stands at the entry found, which LoadLanguageEntry then
        // reads.
        if (ZBMsgStr::FindLanguage(s.get(), name, id)) {
            AnsiString image;
            if (ZBMsgStr::LoadLanguageEntry(image, s.get()) != 0) {
                EXPECT_LT(image.size(), 50000u + 3);
                for (int msg : {10102, 10222, 10650, 11036, 10096})
                    EXPECT_LT(ZBMsgStr::FindString(image, msg).size(), image.size());
            } else {
                EXPECT_TRUE(image.empty());
            }
        }
    }
    for (int want : {0x407, 0x0C, 0x409}) {
        std::unique_ptr<TMemoryStream> s(StreamOf(bytes));
        AnsiString name;
        int id = want;
        ZBMsgStr::FindLanguage(s.get(), name, id);
    }
    // The undamaged resource has two entries, so 3 also asks for one past the end.
    for (int n = 1; n <= 3; ++n) {
        std::unique_ptr<TMemoryStream> s(StreamOf(bytes));
        AnsiString name;
        int id = 0;
        if (ZBMsgStr::LanguageEntryAt(s.get(), n, name, id)) {
            EXPECT_LE(name.size(), bytes.size());
        }
    }
}

}  // namespace

TEST(ZBMsgStr, LanguageReadersFindEntriesByNameIdAndPlace) {
    const std::string bytes = ResourceBytes();
    std::unique_ptr<TMemoryStream> s(StreamOf(bytes));
    AnsiString name = " fr-CA";  // reduced to "FR"
    int id = 0;
    ASSERT_TRUE(ZBMsgStr::FindLanguage(s.get(), name, id));
    EXPECT_EQ(name, "FR");
    EXPECT_EQ(id, 0x040C);
    AnsiString image;
    // The result is the language id of the entry, and 0 would mean that it was refused.
    EXPECT_EQ(ZBMsgStr::LoadLanguageEntry(image, s.get()), 0x040C);
    EXPECT_EQ(ZBMsgStr::FindString(image, 10102), "Erreur - aucun fichier zip sp\xE9"
                                                  "cifi\xE9!");
    EXPECT_EQ(ZBMsgStr::FindString(image, 10103), "");  // not in this language
    // Places are counted from the first entry, so the stream is rewound before each call.
    s->SetPosition(0);
    EXPECT_TRUE(ZBMsgStr::LanguageEntryAt(s.get(), 2, name, id));
    EXPECT_EQ(name, "FR");
    s->SetPosition(0);
    EXPECT_FALSE(ZBMsgStr::LanguageEntryAt(s.get(), 3, name, id));
}

TEST(ZBMsgStr, DamagedResourceIsReadWithinItsBytes) {
    const std::string good = ResourceBytes();
    // An empty copy would pass the truncation loop unnoticed and make the modulo below divide by
    // zero.
    ASSERT_GT(good.size(), 20u);
    // every truncation
    for (size_t n = 0; n < good.size(); ++n) ReadAllOf(good.substr(0, n));
    // single bytes set to 0x00, 0xFF or a bit flipped, at positions spread over the whole copy
    uint32_t seed = 12345;
    for (int i = 0; i < 1500; ++i) {
        // A fixed seed and unsigned wrap-around give the same damage in each run, so a failure can
        // be repeated.
        seed = seed * 1103515245u + 12345u;
        std::string bad = good;
        const size_t at = (seed >> 8) % bad.size();
        const int how = (seed >> 4) % 3;
        bad[at] = how == 0   ? '\0'
                  : how == 1 ? '\xFF'
                             : static_cast<char>(bad[at] ^ (1 << (seed % 8)));
        ReadAllOf(bad);
    }
}

TEST(ZBMsgStr, DamagedImageIsReadWithinItsBytes) {
    const std::string bytes = ResourceBytes();
    std::unique_ptr<TMemoryStream> s(StreamOf(bytes));
    AnsiString image;
    // No search is needed first: at position 0 the stream stands at the German entry.
    ASSERT_EQ(ZBMsgStr::LoadLanguageEntry(image, s.get()), 0x0407);
    const int ids[] = {10102, 10222, 11036, 10096, 10111, 11040};
    // At n = 0 image and text are both empty, which is why the bound is "at most" here and "less
    // than" below.
    for (size_t n = 0; n < image.size(); n += 3)
        for (int id : ids) EXPECT_LE(ZBMsgStr::FindString(image.substr(0, n), id).size(), n);
    uint32_t seed = 777;
    for (int i = 0; i < 1500; ++i) {
        seed = seed * 1103515245u + 12345u;
        AnsiString bad = image;
        // Place and new value come from different bits of the seed. The value may equal the old
        // byte, which leaves that round undamaged.
        bad[(seed >> 8) % bad.size()] = static_cast<char>(seed >> 24);
        for (int id : ids) EXPECT_LT(ZBMsgStr::FindString(bad, id).size(), bad.size());
    }
}

TEST(EZipBroker, EveryEngineResultReadsAsAPositiveIdWithItsText) {
    for (int n = 1; n <= 40; ++n) {
        try {
            // MapEngineError must leave by an exception for each negative result; coming back is
            // the failure.
            MapEngineError(-n);
            ADD_FAILURE() << n;
        } catch (const EZipBroker& e) {
            EXPECT_GT(e.Ident(), 0) << n;
            // The fallback text would mean that an engine result was mapped to an id without a
            // text.
            EXPECT_EQ(e.Message().find("Resource missing"), std::string::npos)
                << n << ": " << e.Message();
            if (n == 6) {
                EXPECT_EQ(e.Message(), "Fatal error");
            } else if (n == 37) {
                EXPECT_EQ(e.Message(), "critical DLL Error 37");
            }
        }
    }
}
