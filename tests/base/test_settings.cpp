// Ini files, the registry view of ini files, file streams: the framework's readings and texts.
#include "TestBase.h"

#include "base/IniFiles.h"
#include "base/Streams.h"

namespace {

AnsiString TempName(const char* name) {
    return GetTempDir() + name + IntToStr(GetCurrentProcessId());
}

TEST(IniFile, ReadsStringsAndIntegersAsTheFrameworkDoes) {
    AnsiString path = TempName("upd_ini_") + ".ini";
    {
        TFileStream f(path, fmCreate);
        AnsiString text =
            "[UPDATE]\r\nPLIK=update.zip\r\nHOST=http://127.0.0.1:8080\r\nDEC=1000\r\nNEG=-25\r\n"
            "HEX=0x1F\r\nHEXU=0X1f\r\nDOLLAR=$10\r\nBAD=12abc\r\nEMPTY=\r\nSPACES=  42  "
            "\r\nBIG=99999999999\r\n";
        f.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
    }
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("UPDATE", "PLIK", ""), "update.zip");
    EXPECT_EQ(ini.ReadString("update", "host", ""), "http://127.0.0.1:8080");
    EXPECT_EQ(ini.ReadString("UPDATE", "START", "none"), "none");
    struct Case {
        const char* Key;
        int Expect;
    };
    const Case cases[] = {{"DEC", 1000},  {"NEG", -25},  {"HEX", 31},  {"HEXU", 31},
                          {"DOLLAR", 16}, {"BAD", 1},    {"EMPTY", 1}, {"SPACES", 42},
                          {"BIG", 1},     {"MISSING", 1}};
    for (const Case& c : cases) EXPECT_EQ(ini.ReadInteger("UPDATE", c.Key, 1), c.Expect) << c.Key;
    // A missing file reads as empty, with every default.
    TIniFile none(TempName("upd_none_") + ".ini");
    EXPECT_EQ(none.ReadString("UPDATE", "PLIK", ""), "");
    EXPECT_EQ(none.ReadInteger("UPDATE", "DLUGOSC", 1), 1);
    DeleteFile(path);
}

// The ini file at path holds exactly `text`.
void WriteText(const AnsiString& path, const AnsiString& text) {
    TFileStream f(path, fmCreate);
    f.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
}

// Letters that change along the text, so that a piece from elsewhere would not compare equal.
AnsiString LongText(size_t n) {
    AnsiString s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

TEST(IniFile, ValuesOfAnyLengthReadBackWhole) {
    AnsiString path = TempName("upd_ini_long_") + ".ini";
    const size_t lengths[] = {2046, 2047, 2048, 2049, 4095, 16383, 16384, 100000};
    // The ways a value may stand in the file; each reads back as the text between them.
    struct Form {
        const char *Name, *Before, *After;
    };
    const Form forms[] = {
        {"plain", "", ""}, {"quoted", "\"", "\""}, {"single", "'", "'"}, {"spaced", "   ", "  "}};
    AnsiString text = "[UPDATE]\r\n";
    for (const Form& f : forms)
        for (size_t n : lengths)
            text += f.Name + IntToStr(static_cast<int>(n)) + "=" + f.Before + LongText(n) +
                    f.After + "\r\n";
    WriteText(path, text);
    TIniFile ini(path);
    for (const Form& f : forms)
        for (size_t n : lengths)
            EXPECT_EQ(ini.ReadString("UPDATE", f.Name + IntToStr(static_cast<int>(n)), ""),
                      LongText(n))
                << f.Name << " " << n;
    // a default longer than the first buffer, for a key that is not there
    EXPECT_EQ(ini.ReadString("UPDATE", "MISSING", LongText(3000)), LongText(3000));
    // what WriteString stores reads back whole too
    ini.WriteString("UPDATE", "WRITTEN", LongText(5000));
    EXPECT_EQ(ini.ReadString("UPDATE", "WRITTEN", ""), LongText(5000));
    DeleteFile(path);
}

// A value past 16 MiB is refused, never cut.
TEST(IniFile, ValuePastTheLimitIsRefused) {
    AnsiString path = TempName("upd_ini_limit_") + ".ini";
    const size_t kLimit = 16 * 1024 * 1024;
    WriteText(path, "[UPDATE]\r\nPAST=" + LongText(kLimit + 1) + "\r\n");
    TIniFile ini(path);
    try {
        AnsiString cut = ini.ReadString("UPDATE", "PAST", "");
        ADD_FAILURE() << "read " << cut.size() << " bytes";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find("longer than 16777216 bytes"), AnsiString::npos) << e.Message();
    }
    DeleteFile(path);
}

// The names of a section, or of the sections of a file, come back whole however long their
// list is: around the first buffer (16,384 bytes with the nulls) and well past it.
TEST(IniFile, SectionsAndNamesOfAnyNumberAreAllFound) {
    struct Case {
        int Sections, Keys;
        size_t ListBytes;  // the last section's names with their nulls; 0: 18 bytes a name
    };
    const Case cases[] = {{1, 1000, 0},  {1, 5000, 0},  {1, 0, 16381}, {1, 0, 16382},
                          {1, 0, 16383}, {1, 0, 16384}, {1, 0, 16385}, {1500, 2, 0}};
    int index = 0;
    for (const Case& c : cases) {
        // a file of its own each: the system may keep what it read of a file
        AnsiString path = TempName("upd_ini_names_") + "_" + IntToStr(index++) + ".ini";
        SCOPED_TRACE(::testing::Message() << c.Sections << " sections, " << c.Keys << " keys, "
                                          << c.ListBytes << " bytes");
        // the last section's names: 17 characters each, the last one filling up to ListBytes
        std::vector<AnsiString> keys;
        size_t bytes = 0;
        for (int k = 0; c.ListBytes ? bytes + 18 + 18 <= c.ListBytes : k < c.Keys; ++k) {
            keys.push_back(Format("SettingName_%05d", static_cast<int64_t>(k)));
            bytes += 18;
        }
        if (c.ListBytes) keys.push_back(AnsiString(c.ListBytes - bytes - 1, 'z'));
        std::vector<AnsiString> sections;
        AnsiString text;
        for (int i = 0; i < c.Sections; ++i) {
            sections.push_back(Format("Section_%05d", static_cast<int64_t>(i)));
            text += "[" + sections.back() + "]\r\n";
            if (i + 1 < c.Sections) text += "K=1\r\n";
        }
        for (const AnsiString& k : keys) text += k + "=v\r\n";
        WriteText(path, text);
        TIniFile ini(path);
        const AnsiString& last = sections.back();

        TStringList names;
        ini.ReadSection(last, &names);
        ASSERT_EQ(names.Count(), static_cast<int>(keys.size()));
        for (size_t i = 0; i < keys.size(); ++i)
            ASSERT_EQ(names[static_cast<int>(i)], keys[i]) << i;
        TStringList all;
        ini.ReadSections(&all);
        ASSERT_EQ(all.Count(), c.Sections);
        for (int i = 0; i < c.Sections; ++i) ASSERT_EQ(all[i], sections[i]) << i;

        EXPECT_TRUE(ini.ValueExists(last, keys.back()));
        EXPECT_TRUE(ini.ValueExists(last, keys.front()));
        EXPECT_FALSE(ini.ValueExists(last, "NoSuchName"));
        EXPECT_TRUE(ini.SectionExists(last));
        EXPECT_FALSE(ini.SectionExists("NoSuchSection"));
        DeleteFile(path);
    }
}

class RegIniTest : public ::testing::Test {
protected:
    void SetUp() override {
        KeyPath = "Software\\UpdBaseTest" + IntToStr(GetCurrentProcessId());
        HKEY k;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (KeyPath + "\\Velkar\\Rostvin 2010").c_str(),
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        auto setStr = [&](const char* n, const char* v) {
            RegSetValueExA(k, n, 0, REG_SZ, reinterpret_cast<const BYTE*>(v),
                           static_cast<DWORD>(strlen(v) + 1));
        };
        setStr("Pid", "4242");
        setStr("Hex", "0x10");
        setStr("Text", "not a number");
        setStr("Empty", "");
        DWORD d = 7;
        RegSetValueExA(k, "Dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
        RegCloseKey(k);
    }
    void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, KeyPath.c_str()); }
    AnsiString KeyPath;
};

TEST_F(RegIniTest, ReadsStringValuesAsIntegersWithDefaults) {
    TRegIniFile reg(KeyPath);
    ASSERT_TRUE(reg.OpenKey("Velkar", true));
    struct Case {
        const char* Section;
        const char* Name;
        int Expect;
    };
    const Case cases[] = {{"Rostvin 2010", "Pid", 4242},  {"Rostvin 2010", "Hex", 16},
                          {"Rostvin 2010", "Text", 0},    {"Rostvin 2010", "Empty", 0},
                          {"Rostvin 2010", "Missing", 0}, {"No Such Section", "Pid", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(reg.ReadInteger(c.Section, c.Name, 0), c.Expect) << c.Name;
    try {
        reg.ReadInteger("Rostvin 2010", "Dword", 0);
        FAIL() << "no error for a DWORD value";
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Invalid data type for 'Dword'");
    }
    // Reading never creates the section.
    EXPECT_FALSE(reg.KeyExists("No Such Section"));
}

TEST(FileStream, CreateFailureCarriesTheSystemText) {
    AnsiString dir = TempName("upd_no_dir_");
    AnsiString name = dir + "\\file.bin";
    try {
        TFileStream f(name, fmCreate);
        FAIL();
    } catch (const EFCreateError& e) {
        EXPECT_EQ(e.Message(), Format("Cannot create file \"%s\". %s", name,
                                      SysErrorMessage(ERROR_PATH_NOT_FOUND)));
    }
    // A folder name cannot be created as a file either (the update form's empty PLIK case).
    AnsiString folder = IncludeTrailingPathDelimiter(GetTempDir());
    EXPECT_THROW(TFileStream(folder, fmCreate), EFCreateError);
    try {
        TFileStream f(name, fmOpenRead);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message().rfind("Cannot open file \"" + name + "\". ", 0), 0u) << e.Message();
    }
}

TEST(FileStream, CreateTruncatesAndWritesThrough) {
    AnsiString name = TempName("upd_fs_") + ".bin";
    {
        TFileStream f(name, fmCreate);
        f.WriteBuffer("0123456789", 10);
    }
    {
        TFileStream f(name, fmCreate);
        f.WriteBuffer("ab", 2);
        EXPECT_EQ(f.Size(), 2);
    }
    EXPECT_EQ(FileSizeByName(name), 2);
    TFileStream r(name, fmOpenRead | fmShareDenyWrite);
    char buf[4] = {};
    EXPECT_THROW(r.ReadBuffer(buf, 4), EReadError);
    DeleteFile(name);
}

// A value that another writer lengthens while it is read is read whole (the old or the new
// text), never taken for an empty one.
TEST_F(RegIniTest, StringLengthenedWhileReadIsNeverEmpty) {
    struct Writer {
        HKEY Key = nullptr;
        volatile LONG Stop = 0;
        static DWORD WINAPI Run(LPVOID p) {
            Writer* w = static_cast<Writer*>(p);
            const AnsiString texts[] = {"s", AnsiString(5000, 'L')};
            for (int i = 0; !w->Stop; ++i) {
                const AnsiString& v = texts[i % 2];
                RegSetValueExA(w->Key, "V", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                               static_cast<DWORD>(v.size() + 1));
            }
            return 0;
        }
    } writer;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (KeyPath + "\\Race").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &writer.Key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(writer.Key, "V", 0, REG_SZ, reinterpret_cast<const BYTE*>("s"), 2);
    HANDLE thread = CreateThread(nullptr, 0, Writer::Run, &writer, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(KeyPath + "\\Race", false));
    int wrong = 0;
    AnsiString first;
    for (int i = 0; i < 2000; ++i) {
        AnsiString v = reg.ReadString("V");
        if (v != "s" && v != AnsiString(5000, 'L') && wrong++ == 0) first = v;
    }
    InterlockedExchange(&writer.Stop, 1);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    RegCloseKey(writer.Key);
    EXPECT_EQ(wrong, 0) << "first: " << first.size() << " characters";
}

}  // namespace
