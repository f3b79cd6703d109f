/*
 * Keeps the settings of a component that says where settings are stored, and scrambles or
 * unscrambles texts. Changing the target makes or frees the in-memory ini file, whose name comes
 * from the file name and the path prefix together. EncodeString and DecodeString choose by crypt
 * mode between the key scrambler, the scrambler wrapped in a printable form, and an event handler.
 * A text decodes correctly only under the mode and key it was encoded with.
 */
#include "controls/VisIniCtrl.h"

const TEnumNames VisPathPrefixNames = {"ppWindows", "ppSystem", "ppProgram", "ppFixed"};
// The names stand in the order of the TVisRegRootKey values, as the two lists below follow their
// enums. A new enumerator needs its name at the same position.
const TEnumNames VisRegRootKeyNames = {"rpClassesRoot", "rpCurrentUser",   "rpLocalMachine",
                                       "rpUsers",       "rpCurrentConfig", "rpDynData"};
const TEnumNames VisIniTargetNames = {"itIniFile", "itRegistry", "itAuto", "itMemIniFile"};
const TEnumNames VisIniCryptModeNames = {"icmKey", "icmTextKey", "icmCustom"};

// ---- memory ini file ------------------------------------------------------------------------

TVisMemIniFile::TVisMemIniFile(const AnsiString& fileName)
    : FFileName(fileName), FLines(CreateObj<TStringList>()) {
    // FLines already exists here, since the initialiser list made it. Load needs it even when
    // there is no file to read.
    Load();
}

TVisMemIniFile::~TVisMemIniFile() {
    Clear();
    FreeObj(FLines);
}

void TVisMemIniFile::Load() {
    // Clearing first means that an empty name or a missing file leaves an empty list and not the
    // lines of the former file.
    FLines->Clear();
    if (!FFileName.empty() && FileExists(FFileName)) FLines->LoadFromFile(FFileName);
}

void TVisMemIniFile::Rename(const AnsiString& fileName, bool reload) {
    FFileName = fileName;
    if (reload) Load();
}

void TVisMemIniFile::Clear() { FLines->Clear(); }

// ---- settings control -----------------------------------------------------------------------

const TClassInfo& TVisIniCtrl::StaticClassInfo() {
    using C = TVisIniCtrl;
    // Built on the first call and kept for later ones. The properties are bound to the setters, so
    // a loaded value passes the same checks as one set in code: an IniFile of "app" becomes
    // "app.INI".
    static const TClassInfo ci{
        "TVisIniCtrl",
        &TVisCustomComponent::StaticClassInfo(),
        &CreateForReader<C>,
        {props::Bool("AlphaCounter", &C::SetAlphaCounter), props::Bool("Common", &C::SetCommon),
         props::Str("IniFile", &C::SetIniFile),
         props::Enum("IniPrefix", &C::SetIniPrefix, VisPathPrefixNames),
         props::Int("MaxEntries", &C::SetMaxEntries), props::Bool("NetUser", &C::SetNetUser),
         props::Str("User", &C::SetUser), props::Str("RegPath", &C::SetRegPath),
         props::Enum("RegRoot", &C::SetRegRoot, VisRegRootKeyNames),
         props::Enum("Target", &C::SetTarget, VisIniTargetNames),
         props::Int("EncKey", &C::SetEncKey), props::Bool("Encoded", &C::SetEncoded),
         props::Enum("CryptMode", &C::SetCryptMode, VisIniCryptModeNames),
         props::Event("OnEncodeString", &C::SetOnEncodeString),
         props::Event("OnDecodeString", &C::SetOnDecodeString)},
        {},
        {}};
    return ci;
}

TVisIniCtrl::TVisIniCtrl(TComponent* owner) : TVisCustomComponent(owner) {}

TVisIniCtrl::~TVisIniCtrl() { FreeAndNil(FMemIni); }

void TVisIniCtrl::SetAlphaCounter(bool v) {
    FAlphaCounter = v;
    // Lowers a larger limit at once, so that 40 becomes 26. Switching the counter off again does
    // not bring the 40 back.
    if (v && FMaxEntries > 26) FMaxEntries = 26;
}

void TVisIniCtrl::SetMaxEntries(int v) {
    if (v == FMaxEntries) return;
    // Keeps the limit that SetAlphaCounter established: a larger value is ignored and the old one
    // stays.
    if (FAlphaCounter && v > 26) return;
    FMaxEntries = static_cast<Byte>(v);
}

void TVisIniCtrl::SetIniFile(const AnsiString& v) {
    FIniFile = v;
    // An empty name stays empty, because ComposedFileName takes that as the sign to use the
    // executable's name.
    if (!FIniFile.empty() && ExtractFileExt(FIniFile).empty()) FIniFile += ".INI";
    // The lines in memory are kept under the new name; the file of that name is not read.
    if (FMemIni) FMemIni->Rename(ComposedFileName(), false);
}

void TVisIniCtrl::SetNetUser(bool v) {
    FNetUser = v;
    // The name is fetched once, when the switch is set. Switching off leaves it in place, and
    // SetUser can still replace it.
    if (v) FUser = GetUserName();
}

void TVisIniCtrl::SetTarget(TVisIniTarget v) {
    if (v == FTarget) return;
    const bool wasMem = FTarget == itMemIniFile;
    FTarget = v;
    // itAuto resolves to the registry, while FTarget keeps the value as it was set.
    FEffectiveTarget = v == itAuto ? itRegistry : v;
    if (wasMem) FreeAndNil(FMemIni);
    // The constructor reads the file straight away, so the name and prefix in force at this moment
    // decide which file is loaded.
    if (v == itMemIniFile && !FMemIni) FMemIni = new TVisMemIniFile(ComposedFileName());
}

AnsiString TVisIniCtrl::ComposedFileName() const {
    AnsiString name = FIniFile.empty() ? ChangeFileExt(ParamStr(0), ".INI") : FIniFile;
    // With ppFixed the name is used as given, folder included. With another prefix its folder is
    // dropped: "C:\data\my.INI" contributes just "my.INI" to the prefix folder.
    if (FIniPrefix == ppFixed) return name;
    return VisGetPath(FIniPrefix, true) + ExtractFileName(name);
}

AnsiString TVisIniCtrl::GetUserName() {
    char buf[64];
    DWORD n = 63;
    if (!::GetUserNameA(buf, &n) || n == 0) return "(Unknown)";
    // On success the count includes the closing zero, so "anna" gives n = 5 and four characters
    // are taken.
    return AnsiString(buf, n - 1);
}

// Does not look at FEncoded, so the caller decides whether a text is to be encoded at all. In
// custom mode without a handler the text comes back unchanged.
AnsiString TVisIniCtrl::EncodeString(const AnsiString& s) {
    switch (FCryptMode) {
    case icmKey: return VisScramble(s, FEncKey);
    case icmTextKey: return VisToTextForm(VisScramble(s, FEncKey));
    case icmCustom:
        if (OnEncodeString.Assigned()) {
            // The handler gets a copy to edit by reference; the caller's text is untouched.
            AnsiString data = s;
            OnEncodeString(this, data);
            return data;
        }
        return s;
    }
    return s;
}

AnsiString TVisIniCtrl::DecodeString(const AnsiString& s) {
    switch (FCryptMode) {
    case icmKey: return VisUnscramble(s, FEncKey);
    // Undoes the two steps of EncodeString in reverse order. A malformed text, even an empty one
    // without its length prefix, raises EConvertError from VisFromTextForm.
    case icmTextKey: return VisUnscramble(VisFromTextForm(s), FEncKey);
    case icmCustom:
        if (OnDecodeString.Assigned()) {
            AnsiString data = s;
            OnDecodeString(this, data);
            return data;
        }
        return s;
    }
    return s;
}

// ---- scrambling -----------------------------------------------------------------------------

AnsiString VisScramble(const AnsiString& s, uint16_t key) {
    AnsiString out(s.size(), '\0');
    uint32_t k = key;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only bits 8 to 15 of k are used. With key 40817 (0x9F71) the first mask is 0x9F, so 'a'
        // (0x61) becomes 0xFE.
        const uint8_t o = static_cast<uint8_t>(s[i]) ^ static_cast<uint8_t>((k >> 8) & 0xFF);
        out[i] = static_cast<char>(o);
        // The scrambled byte feeds the next mask, so equal letters in a row generally come out
        // different. Unsigned overflow simply wraps.
        k = (k + o) * 79511u + 7692u;
    }
    return out;
}

AnsiString VisUnscramble(const AnsiString& s, uint16_t key) {
    AnsiString out(s.size(), '\0');
    uint32_t k = key;
    for (size_t i = 0; i < s.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        out[i] = static_cast<char>(b ^ static_cast<uint8_t>((k >> 8) & 0xFF));
        // Advances with the scrambled input byte b, not the restored one. That reproduces the
        // sequence of k values that VisScramble went through.
        k = (k + b) * 79511u + 7692u;
    }
    return out;
}

AnsiString VisToTextForm(const AnsiString& s) {
    AnsiString padded = s;
    while (padded.size() % 3) padded += ' ';
    // Records the length before padding, so the reader can cut the added spaces: "ab" becomes
    // "2:HF8P". An empty text gives "0:".
    AnsiString out = IntToStr(static_cast<int64_t>(s.size())) + ":";
    for (size_t i = 0; i < padded.size(); i += 3) {
        const uint32_t v = (uint32_t(uint8_t(padded[i])) << 16) |
                           (uint32_t(uint8_t(padded[i + 1])) << 8) | uint8_t(padded[i + 2]);
        // Three bytes are split into four 6-bit values, each moved up by 48 into the characters
        // '0' to 'o'. For "abc", 0x616263 gives 24, 22, 9 and 35, hence "HF9S".
        out += static_cast<char>(48 + (v >> 18));
        out += static_cast<char>(48 + ((v >> 12) & 63));
        out += static_cast<char>(48 + ((v >> 6) & 63));
        out += static_cast<char>(48 + (v & 63));
    }
    return out;
}

AnsiString VisFromTextForm(const AnsiString& s) {
    // The first colon is the separator. Later ones can be data, since ':' is 48 + 10.
    const size_t colon = s.find(':');
    int len = 0;
    if (colon == AnsiString::npos || !TryStrToInt(s.substr(0, colon), len) || len < 0)
        throw EConvertError("Invalid encoded text");
    const AnsiString body = s.substr(colon + 1);
    // The declared length must fit the groups that follow; it never drives an allocation.
    if (body.size() % 4 != 0 || static_cast<size_t>(len) > body.size() / 4 * 3)
        throw EConvertError("Invalid encoded text");
    AnsiString out;
    out.reserve(body.size() / 4 * 3);
    for (size_t i = 0; i < body.size(); i += 4) {
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            // The unsigned cast makes bytes above 127 large positive numbers, which the range
            // check then rejects.
            const int c = static_cast<uint8_t>(body[i + j]) - 48;
            if (c < 0 || c > 63) throw EConvertError("Invalid encoded text");
            v = (v << 6) | static_cast<uint32_t>(c);
        }
        out += static_cast<char>(v >> 16);
        out += static_cast<char>((v >> 8) & 0xFF);
        out += static_cast<char>(v & 0xFF);
    }
    // Can only shorten, because the length was checked against the group count above. This removes
    // the padding spaces.
    out.resize(static_cast<size_t>(len));
    return out;
}
