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

}  // namespace
