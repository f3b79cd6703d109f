// The settings control: its setter rules, targets and the scrambling of stored texts.
#include "ControlsTestEnv.h"

#include "controls/VisIniCtrl.h"

#include <gtest/gtest.h>

namespace {
// The control is created without an owner, so the destructor has to free it. gtest builds a new
// fixture for each test, so settings made in one test do not reach the next.
struct IniCtrl : ::testing::Test {
    TVisIniCtrl* C = CreateComponent<TVisIniCtrl>(nullptr);
    ~IniCtrl() override { FreeObj(C); }
};
}  // namespace

TEST_F(IniCtrl, Defaults) {
    EXPECT_EQ(C->MaxEntries(), 16);
    EXPECT_TRUE(C->Common());
    EXPECT_EQ(C->IniPrefix(), ppWindows);
    EXPECT_EQ(C->RegRoot(), rpCurrentUser);
    EXPECT_EQ(C->Target(), itAuto);
    EXPECT_EQ(C->EffectiveTarget(), itRegistry);
    EXPECT_EQ(C->EncKey(), 40817);
    EXPECT_EQ(C->CryptMode(), icmKey);
}

TEST_F(IniCtrl, AlphaCounterCapsMaxEntries) {
    C->SetMaxEntries(30);
    EXPECT_EQ(C->MaxEntries(), 30);
    // Switching the counter on lowers the stored 30 to 26 at once, and the setter then holds later
    // values to the same cap. A value below it, such as 20, is kept as given.
    C->SetAlphaCounter(true);
    EXPECT_EQ(C->MaxEntries(), 26);
    C->SetMaxEntries(30);
    EXPECT_EQ(C->MaxEntries(), 26);
    C->SetMaxEntries(20);
    EXPECT_EQ(C->MaxEntries(), 20);
}

TEST_F(IniCtrl, IniFileGetsAnExtensionAndAFolder) {
    C->SetIniFile("settings");
    EXPECT_EQ(C->IniFile(), "settings.INI");
    C->SetIniFile("other.cfg");
    EXPECT_EQ(C->IniFile(), "other.cfg");
    C->SetIniPrefix(ppProgram);
    EXPECT_EQ(C->ComposedFileName(), ExtractFilePath(ParamStr(0)) + "other.cfg");
    C->SetIniPrefix(ppFixed);
    EXPECT_EQ(C->ComposedFileName(), "other.cfg");
    // With no name set, the file name comes from the program's own, with its extension changed to
    // .INI, in the folder for the prefix.
    C->SetIniFile("");
    C->SetIniPrefix(ppWindows);
    EXPECT_EQ(C->ComposedFileName(),
              VisGetPath(ppWindows, true) + ChangeFileExt(ExtractFileName(ParamStr(0)), ".INI"));
}

TEST_F(IniCtrl, MemoryTargetHoldsAMemoryIniFile) {
    C->SetIniPrefix(ppFixed);
    C->SetIniFile("a.ini");
    C->SetTarget(itMemIniFile);
    ASSERT_NE(C->MemIniFile(), nullptr);
    EXPECT_EQ(C->MemIniFile()->FileName(), "a.ini");
    // The held file has to follow a new name while the memory target is active. The pointer is
    // fetched again after each change, so nothing here depends on the object staying the same.
    C->SetIniFile("b.ini");
    EXPECT_EQ(C->MemIniFile()->FileName(), "b.ini");
    C->SetTarget(itAuto);
    EXPECT_EQ(C->MemIniFile(), nullptr);
    EXPECT_EQ(C->EffectiveTarget(), itRegistry);
    C->SetTarget(itIniFile);
    EXPECT_EQ(C->EffectiveTarget(), itIniFile);
}

TEST_F(IniCtrl, UserName) {
    EXPECT_FALSE(C->GetUserName().empty());
    C->SetNetUser(true);
    EXPECT_EQ(C->User(), C->GetUserName());
}

// The length and a colon come first, then each 6-bit group plus 48: "abc" splits into 24, 22, 9
// and 35, which gives H, F, 9 and S.
TEST(Scrambler, TextFormOfAbc) { EXPECT_EQ(VisToTextForm("abc"), "3:HF9S"); }

TEST(Scrambler, KeyScramblerFollowsTheOutputBytes) {
    // Independent computation of the first two output bytes from the rule.
    const AnsiString s = VisScramble("AB", 40817);
    // 40817 is 0x9F71, so the first byte is 0x41 ^ 0x9F = 0xDE. The key becomes (40817 + 222) *
    // 79511 + 7692 = 3263059621, whose second byte is 0x56, so the second output byte is 0x42 ^
    // 0x56 = 0x14.
    uint32_t k = 40817;
    const uint8_t o1 = 'A' ^ ((k >> 8) & 0xFF);
    k = (k + o1) * 79511u + 7692u;
    const uint8_t o2 = 'B' ^ ((k >> 8) & 0xFF);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(s[0]), o1);
    EXPECT_EQ(static_cast<uint8_t>(s[1]), o2);
}

TEST(Scrambler, RoundTripsAndKeepsTheLength) {
    // The explicit length of 10 is needed because the last text starts with a zero byte, where a
    // plain C string would end.
    const AnsiString texts[] = {"", "x", "Rostvin 2010", AnsiString("\0\xff\x80 binary", 10)};
    for (const AnsiString& t : texts) {
        const AnsiString e = VisScramble(t, 1234);
        EXPECT_EQ(e.size(), t.size());
        EXPECT_EQ(VisUnscramble(e, 1234), t);
        EXPECT_EQ(VisFromTextForm(VisToTextForm(t)), t);
    }
    EXPECT_EQ(VisScramble("", 5), "");
}

TEST(Scrambler, MalformedTextFormIsRefused) {
    // In order: no text, no colon, too few characters for the length, a length too large for the
    // characters, a negative length, and a character outside 48 to 111.
    for (const char* bad : {"", "abc", "3:HF9", "9:HF9S", "-1:HF9S", "3:HF9\x7f"})
        EXPECT_THROW(VisFromTextForm(bad), EConvertError) << bad;
}

TEST_F(IniCtrl, EncodeAndDecodeByCryptMode) {
    const AnsiString plain = "secret value";
    for (TVisIniCryptMode m : {icmKey, icmTextKey}) {
        C->SetCryptMode(m);
        const AnsiString e = C->EncodeString(plain);
        EXPECT_NE(e, plain);
        EXPECT_EQ(C->DecodeString(e), plain);
    }
    C->SetCryptMode(icmTextKey);
    const AnsiString e = C->EncodeString(plain);
    for (char ch : e.substr(e.find(':') + 1)) EXPECT_TRUE(ch >= 48 && ch < 48 + 64);
    C->SetCryptMode(icmCustom);
    EXPECT_EQ(C->EncodeString(plain), plain);
    // Custom mode leaves the text alone until a handler is set; the handler then edits the string
    // in place through the reference.
    C->OnEncodeString = TVisIniCryptEvent([](TObject*, AnsiString& s) { s = "<" + s + ">"; });
    EXPECT_EQ(C->EncodeString(plain), "<" + plain + ">");
}
