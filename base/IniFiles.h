// Settings: ini files through the profile functions, and the registry.
#pragma once

#include "base/Classes.h"

#include <windows.h>

class TIniFile : public TObject {
public:
    explicit TIniFile(const AnsiString& fileName) : FFileName(fileName) {}
    const char* ClassName() const override { return "TIniFile"; }
    const AnsiString& FileName() const { return FFileName; }

    AnsiString ReadString(const AnsiString& section, const AnsiString& ident,
                          const AnsiString& def) const;
    // Decimal, or hexadecimal with "0x"/"0X"/"$"; the default for text that is not a number.
    int ReadInteger(const AnsiString& section, const AnsiString& ident, int def) const;
    bool ReadBool(const AnsiString& section, const AnsiString& ident, bool def) const;
    void WriteString(const AnsiString& section, const AnsiString& ident, const AnsiString& value);
    void WriteInteger(const AnsiString& section, const AnsiString& ident, int value);
    void WriteBool(const AnsiString& section, const AnsiString& ident, bool value);
    bool SectionExists(const AnsiString& section) const;
    bool ValueExists(const AnsiString& section, const AnsiString& ident) const;
    void ReadSection(const AnsiString& section, TStrings* idents) const;
    void ReadSections(TStrings* sections) const;
    void EraseSection(const AnsiString& section);
    void DeleteKey(const AnsiString& section, const AnsiString& ident);
    void UpdateFile();

private:
    AnsiString FFileName;
};

class TRegistry : public TObject {
public:
    explicit TRegistry(REGSAM access = KEY_ALL_ACCESS) : FAccess(access) {}
    ~TRegistry() override { CloseKey(); }
    const char* ClassName() const override { return "TRegistry"; }

    HKEY RootKey() const { return FRootKey; }
    void SetRootKey(HKEY k);
    HKEY CurrentKey() const { return FCurrentKey; }
    const AnsiString& CurrentPath() const { return FCurrentPath; }

    // Relative to the current key, or to the root key when the path starts with '\'.
    bool OpenKey(const AnsiString& key, bool canCreate);
    bool OpenKeyReadOnly(const AnsiString& key);
    bool KeyExists(const AnsiString& key);
    bool DeleteKey(const AnsiString& key);
    void CloseKey();
    bool ValueExists(const AnsiString& name) const;
    bool DeleteValue(const AnsiString& name);
    // The value's registry type (REG_SZ...), REG_NONE when absent.
    DWORD GetDataType(const AnsiString& name) const;

    // Raise ERegistryException "Invalid data type for '%s'" on a value of another type.
    AnsiString ReadString(const AnsiString& name) const;
    int ReadInteger(const AnsiString& name) const;
    void WriteString(const AnsiString& name, const AnsiString& value);
    void WriteInteger(const AnsiString& name, int value);
    void GetKeyNames(TStrings* list) const;
    void GetValueNames(TStrings* list) const;

protected:
    HKEY GetBaseKey(bool relative) const;
    void ChangeKey(HKEY key, const AnsiString& path);

    HKEY FRootKey = HKEY_CURRENT_USER;
    HKEY FCurrentKey = nullptr;
    AnsiString FCurrentPath;
    REGSAM FAccess;
};

// An ini-file view of a registry key: sections are subkeys, idents are values.
class TRegIniFile : public TRegistry {
public:
    // Opens (creating when missing) fileName under HKEY_CURRENT_USER.
    explicit TRegIniFile(const AnsiString& fileName, REGSAM access = KEY_ALL_ACCESS);
    const char* ClassName() const override { return "TRegIniFile"; }
    const AnsiString& FileName() const { return FFileName; }

    AnsiString ReadString(const AnsiString& section, const AnsiString& ident,
                          const AnsiString& def);
    // A string value read as a number (decimal or "0x" hex); the default when the subkey or
    // value is missing or the text is not a number; ERegistryException for another type.
    int ReadInteger(const AnsiString& section, const AnsiString& ident, int def);
    bool ReadBool(const AnsiString& section, const AnsiString& ident, bool def);
    void WriteString(const AnsiString& section, const AnsiString& ident, const AnsiString& value);
    void WriteInteger(const AnsiString& section, const AnsiString& ident, int value);

private:
    template <class F>
    auto InSection(const AnsiString& section, bool create, F f, decltype(f()) missing)
        -> decltype(f());
    AnsiString FFileName;
};
