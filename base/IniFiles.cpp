/*
 * Stores named values under sections, in an ini file through the Windows profile calls or in the
 * registry. TRegistry holds one open current key, and its value methods work on that key, or on
 * the root key when none is open. TRegIniFile gives the ini style of access over it: InSection
 * makes the section's key current for the length of one call and then puts the former key back.
 * Both ini classes keep integers and booleans as text, so these pass through ReadString and
 * WriteString, while TRegistry itself stores an integer as REG_DWORD.
 */
#include "base/IniFiles.h"

#include <vector>

// ---- TIniFile ------------------------------------------------------------------------------

namespace {
// No settings text comes near this; past it a read is refused rather than cut.
const size_t kIniTextLimit = 16 * 1024 * 1024;

// A value, or a list of names ending in two nulls, whole. Both count as full two short of the
// buffer: a cut list leaves room for its two nulls, and a quoted value that just fits the
// buffer loses its last character with the closing quote, one shorter than a cut value.
AnsiString ReadProfile(const char* section, const char* ident, const char* def,
                       const AnsiString& file, size_t first) {
    const size_t reserve = 2;
    AnsiString s;
    if (!ReadWholeText(
            [&](char* buf, DWORD size) {
                return GetPrivateProfileStringA(section, ident, def, buf, size, file.c_str());
            },
            first, kIniTextLimit + reserve + 1, reserve, s))
        throw Exception(Format("Unable to read from %s: the text is longer than %d bytes", file,
                               static_cast<int64_t>(kIniTextLimit)));
    return s;
}
}  // namespace

AnsiString TIniFile::ReadString(const AnsiString& section, const AnsiString& ident,
                                const AnsiString& def) const {
    return ReadProfile(section.c_str(), ident.c_str(), def.c_str(), FFileName, 2048);
}

int TIniFile::ReadInteger(const AnsiString& section, const AnsiString& ident, int def) const {
    // The empty default lets a missing value and one that is no number both end in StrToIntDef's
    // default.
    AnsiString s = ReadString(section, ident, "");
    // StrToIntDef takes hex with a dollar sign: "0x1F" becomes "$1F" and gives 31. A bare "0x" has
    // no digits and is left alone.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = "$" + s.substr(2);
    return StrToIntDef(s, def);
}

bool TIniFile::ReadBool(const AnsiString& section, const AnsiString& ident, bool def) const {
    // Any number but zero is true; text such as "yes" is no number and gives def.
    return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(const AnsiString& section, const AnsiString& ident,
                           const AnsiString& value) {
    if (!WritePrivateProfileStringA(section.c_str(), ident.c_str(), value.c_str(),
                                    FFileName.c_str()))
        throw Exception(Format("Unable to write to %s", FFileName));
}

void TIniFile::WriteInteger(const AnsiString& section, const AnsiString& ident, int value) {
    WriteString(section, ident, IntToStr(value));
}

void TIniFile::WriteBool(const AnsiString& section, const AnsiString& ident, bool value) {
    // Written as digits because ReadBool reads the value back as an integer.
    WriteString(section, ident, value ? "1" : "0");
}

namespace {
// Walks names that each end in a null, up to an empty name or the end of the text. For "ab", null,
// "cde", null, i goes 0, 3, 7 and stops.
void SplitNulList(const AnsiString& list, TStrings* out) {
    for (size_t i = 0; i < list.size() && list[i];) {
        AnsiString s(list.c_str() + i);
        out->Add(s);
        i += s.size() + 1;
    }
}
}  // namespace

void TIniFile::ReadSection(const AnsiString& section, TStrings* idents) const {
    // A null ident asks the system for the names in the section. The read comes before Clear, so
    // if it throws, the caller's list is untouched.
    AnsiString list = ReadProfile(section.c_str(), nullptr, "", FFileName, 16384);
    idents->Clear();
    SplitNulList(list, idents);
}

void TIniFile::ReadSections(TStrings* sections) const {
    // With a null section the system returns the section names.
    AnsiString list = ReadProfile(nullptr, nullptr, "", FFileName, 16384);
    sections->Clear();
    SplitNulList(list, sections);
}

bool TIniFile::SectionExists(const AnsiString& section) const {
    TStringList l;
    ReadSection(section, &l);
    // A section that is there but holds no names counts as missing.
    return l.Count() > 0;
}

bool TIniFile::ValueExists(const AnsiString& section, const AnsiString& ident) const {
    TStringList l;
    ReadSection(section, &l);
    // Looks for the name, not the text, so a value that is present but empty is found.
    return l.IndexOf(ident) >= 0;
}

void TIniFile::EraseSection(const AnsiString& section) {
    // A null ident removes the whole section with its values.
    WritePrivateProfileStringA(section.c_str(), nullptr, nullptr, FFileName.c_str());
}

void TIniFile::DeleteKey(const AnsiString& section, const AnsiString& ident) {
    // A null value removes the one entry.
    WritePrivateProfileStringA(section.c_str(), ident.c_str(), nullptr, FFileName.c_str());
}

void TIniFile::UpdateFile() {
    // With all three names null the call writes out what the system may hold cached for the file.
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, FFileName.c_str());
}

// ---- TRegistry -----------------------------------------------------------------------------

void TRegistry::SetRootKey(HKEY k) {
    if (k == FRootKey) return;
    // The current key belongs to the old root, so it cannot stay open under the new one.
    CloseKey();
    FRootKey = k;
}

// A path from the root passes false. With no key open, a relative one starts at the root too.
HKEY TRegistry::GetBaseKey(bool relative) const {
    return (FCurrentKey && relative) ? FCurrentKey : FRootKey;
}

// Takes over the handle: the next CloseKey closes it. CloseKey also clears FCurrentPath, so path
// must not be a reference to that field.
void TRegistry::ChangeKey(HKEY key, const AnsiString& path) {
    CloseKey();
    FCurrentKey = key;
    FCurrentPath = path;
}

bool TRegistry::OpenKey(const AnsiString& key, bool canCreate) {
    // A leading backslash means a path from the root key; without it the path starts at the
    // current key.
    bool relative = key.empty() || key[0] != '\\';
    AnsiString s = relative ? key : key.substr(1);
    HKEY h = nullptr;
    LONG r;
    if (canCreate)
        r = RegCreateKeyExA(GetBaseKey(relative), s.c_str(), 0, nullptr, 0, FAccess, nullptr, &h,
                            nullptr);
    else
        r = RegOpenKeyExA(GetBaseKey(relative), s.c_str(), 0, FAccess, &h);
    // On failure the key that was current stays open.
    if (r != ERROR_SUCCESS) return false;
    // Built before ChangeKey clears the old path. With "Software" current, "Demo" gives
    // "Software\Demo", while "\Demo" gives just "Demo".
    AnsiString path = (relative && !FCurrentPath.empty()) ? FCurrentPath + "\\" + s : s;
    ChangeKey(h, path);
    return true;
}

bool TRegistry::OpenKeyReadOnly(const AnsiString& key) {
    REGSAM saved = FAccess;
    // FAccess is lowered for this one open only; later opens use the saved rights again.
    FAccess = KEY_READ;
    bool ok = OpenKey(key, false);
    FAccess = saved;
    return ok;
}

bool TRegistry::KeyExists(const AnsiString& key) {
    bool relative = key.empty() || key[0] != '\\';
    HKEY h;
    // Opened apart from the current key, which is left as it is. A key that may not be read also
    // counts as missing.
    if (RegOpenKeyExA(GetBaseKey(relative), (relative ? key : key.substr(1)).c_str(), 0, KEY_READ,
                      &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

bool TRegistry::DeleteKey(const AnsiString& key) {
    bool relative = key.empty() || key[0] != '\\';
    // The system refuses a key that still has subkeys, which gives false here.
    return RegDeleteKeyA(GetBaseKey(relative), (relative ? key : key.substr(1)).c_str()) ==
           ERROR_SUCCESS;
}

void TRegistry::CloseKey() {
    if (FCurrentKey) {
        RegCloseKey(FCurrentKey);
        FCurrentKey = nullptr;
        // Path and key are cleared together, so that a later relative open does not build on a
        // closed key's path.
        FCurrentPath.clear();
    }
}

// REG_NONE is the answer for a missing value as well as for one stored with that type; ValueExists
// tells them apart.
DWORD TRegistry::GetDataType(const AnsiString& name) const {
    DWORD type = REG_NONE;
    if (RegQueryValueExA(GetBaseKey(true), name.c_str(), nullptr, &type, nullptr, nullptr) !=
        ERROR_SUCCESS)
        return REG_NONE;
    return type;
}

bool TRegistry::ValueExists(const AnsiString& name) const {
    return RegQueryValueExA(GetBaseKey(true), name.c_str(), nullptr, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

bool TRegistry::DeleteValue(const AnsiString& name) {
    return RegDeleteValueA(GetBaseKey(true), name.c_str()) == ERROR_SUCCESS;
}

AnsiString TRegistry::ReadString(const AnsiString& name) const {
    DWORD type = REG_NONE, size = 0;
    // Asks for type and size only. A missing value gives an empty string, whereas one of the wrong
    // type throws below.
    if (RegQueryValueExA(GetBaseKey(true), name.c_str(), nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS)
        return AnsiString();
    std::vector<char> buf;
    LONG r;
    do {
        // Another writer may lengthen the value between the two calls: asked again with the
        // size it has now, so that the text is not taken for an empty one.
        buf.assign(size + 1, '\0');
        // On ERROR_MORE_DATA the call has put the length now needed in size, which the next pass
        // allocates. A value of no bytes needs no second call.
        r = size ? RegQueryValueExA(GetBaseKey(true), name.c_str(), nullptr, &type,
                                    reinterpret_cast<BYTE*>(buf.data()), &size)
                 : ERROR_SUCCESS;
    } while (r == ERROR_MORE_DATA);
    if (r != ERROR_SUCCESS) return AnsiString();
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw ERegistryException(Format(SysConst::SInvalidRegType, name));
    // The stored size normally counts the closing null: "abc" is held as 4 bytes and comes back as
    // 3 characters once the nulls are stripped.
    AnsiString s(buf.data(), size);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

int TRegistry::ReadInteger(const AnsiString& name) const {
    DWORD type = REG_NONE, v = 0, size = sizeof v;
    LONG r = RegQueryValueExA(GetBaseKey(true), name.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(&v), &size);
    // ERROR_MORE_DATA is let through because a value longer than a DWORD, such as a text, should
    // be reported as the wrong type and not as a failed read.
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA)
        throw ERegistryException(Format("Failed to get data for '%s'", name));
    if (type != REG_DWORD) throw ERegistryException(Format(SysConst::SInvalidRegType, name));
    return static_cast<int>(v);
}

void TRegistry::WriteString(const AnsiString& name, const AnsiString& value) {
    if (RegSetValueExA(GetBaseKey(true), name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1)) != ERROR_SUCCESS)
        throw ERegistryException(Format("Failed to set data for '%s'", name));
}

void TRegistry::WriteInteger(const AnsiString& name, int value) {
    // Negative numbers keep their bits: -1 is stored as 0xFFFFFFFF, and ReadInteger's cast gives
    // -1 again.
    DWORD v = static_cast<DWORD>(value);
    if (RegSetValueExA(GetBaseKey(true), name.c_str(), 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&v), sizeof v) != ERROR_SUCCESS)
        throw ERegistryException(Format("Failed to set data for '%s'", name));
}

void TRegistry::GetKeyNames(TStrings* list) const {
    list->Clear();
    char name[512];
    for (DWORD i = 0;; ++i) {
        // Reset on each pass, since the call replaces it with the length of the name it returned.
        DWORD n = sizeof name;
        if (RegEnumKeyExA(GetBaseKey(true), i, name, &n, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        list->Add(AnsiString(name, n));
    }
}

void TRegistry::GetValueNames(TStrings* list) const {
    list->Clear();
    // A value name may have 16383 characters, and the closing null makes 16384.
    char name[16384];
    for (DWORD i = 0;; ++i) {
        DWORD n = sizeof name;
        if (RegEnumValueA(GetBaseKey(true), i, name, &n, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        list->Add(AnsiString(name, n));
    }
}

// ---- TRegIniFile ---------------------------------------------------------------------------

TRegIniFile::TRegIniFile(const AnsiString& fileName, REGSAM access)
    : TRegistry(access), FFileName(fileName) {
    // The root comes first: fileName is opened beneath it, and a change of root afterwards would
    // close that key.
    SetRootKey(HKEY_CURRENT_USER);
    OpenKey(fileName, true);
}

// Runs f with the section's key as FCurrentKey, so that the TRegistry value methods called in f
// act on the section. If the key cannot be opened, f is not run and missing is returned. f must
// not open or close keys itself, because the handle opened here is closed at the end.
template <class F>
auto TRegIniFile::InSection(const AnsiString& section, bool create, F f, decltype(f()) missing)
    -> decltype(f()) {
    // No section means the values directly under the current key.
    if (section.empty()) return f();
    HKEY saved = FCurrentKey;
    AnsiString savedPath = FCurrentPath;
    HKEY h = nullptr;
    // Reading asks for KEY_READ and never creates the section; writing creates it when needed.
    LONG r = create ? RegCreateKeyExA(GetBaseKey(true), section.c_str(), 0, nullptr, 0, FAccess,
                                      nullptr, &h, nullptr)
                    : RegOpenKeyExA(GetBaseKey(true), section.c_str(), 0, KEY_READ, &h);
    if (r != ERROR_SUCCESS) return missing;
    // Assigned directly, because ChangeKey would close the saved key that has to come back.
    FCurrentKey = h;
    struct Restore {
        TRegIniFile* self;
        HKEY saved;
        AnsiString path;
        HKEY h;
        // Runs after f's result is made, and also when f throws, as it does for a value of the
        // wrong type. The section key is closed and the former key is current again either way.
        ~Restore() {
            RegCloseKey(h);
            self->FCurrentKey = saved;
            self->FCurrentPath = path;
        }
    } restore{this, saved, savedPath, h};
    return f();
}

AnsiString TRegIniFile::ReadString(const AnsiString& section, const AnsiString& ident,
                                   const AnsiString& def) {
    return InSection(
        section, false,
        [&]() -> AnsiString { return ValueExists(ident) ? TRegistry::ReadString(ident) : def; },
        def);
}

int TRegIniFile::ReadInteger(const AnsiString& section, const AnsiString& ident, int def) {
    return InSection(
        section, false,
        [&]() -> int {
            if (!ValueExists(ident)) return def;
            // The value is kept as text; any other type is refused by ReadString.
            AnsiString s = TRegistry::ReadString(ident);
            // The same hex form as in the ini file: "0x10" becomes "$10" and gives 16.
            if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = "$" + s.substr(2);
            return StrToIntDef(s, def);
        },
        def);
}

bool TRegIniFile::ReadBool(const AnsiString& section, const AnsiString& ident, bool def) {
    return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

void TRegIniFile::WriteString(const AnsiString& section, const AnsiString& ident,
                              const AnsiString& value) {
    InSection(
        section, true,
        [&]() -> int {
            TRegistry::WriteString(ident, value);
            // InSection needs a result type for its missing argument, which void could not serve,
            // hence the unused zero.
            return 0;
        },
        0);
}

void TRegIniFile::WriteInteger(const AnsiString& section, const AnsiString& ident, int value) {
    // Kept as text on purpose: ReadInteger above goes through TRegistry::ReadString, which throws
    // on a REG_DWORD.
    WriteString(section, ident, IntToStr(value));
}
