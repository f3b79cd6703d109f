// The settings control: where settings live (ini file, registry, memory ini file) and the
// scrambling of stored texts.
#pragma once

#include "controls/VisClass.h"
#include "controls/VisProcs.h"

enum TVisRegRootKey : uint8_t {
    rpClassesRoot,
    rpCurrentUser,
    rpLocalMachine,
    rpUsers,
    rpCurrentConfig,
    rpDynData
};
enum TVisIniTarget : uint8_t {
    itIniFile,
    itRegistry,
    itAuto,
    itMemIniFile
};
enum TVisIniCryptMode : uint8_t {
    icmKey,
    icmTextKey,
    icmCustom
};
extern const TEnumNames VisPathPrefixNames;
extern const TEnumNames VisRegRootKeyNames;
extern const TEnumNames VisIniTargetNames;
extern const TEnumNames VisIniCryptModeNames;

using TVisIniCryptEvent = TEvent<TObject*, AnsiString&>;

// An ini file held in memory: the file's lines, read when made; emptied before it goes.
class TVisMemIniFile : public TObject {
public:
    explicit TVisMemIniFile(const AnsiString& fileName);
    ~TVisMemIniFile() override;
    const char* ClassName() const override { return "TVisMemIniFile"; }
    const AnsiString& FileName() const { return FFileName; }
    // Takes a new name; reads that file only when reload is set.
    void Rename(const AnsiString& fileName, bool reload);
    void Clear();
    TStringList* Lines() const { return FLines; }

private:
    void Load();
    AnsiString FFileName;
    TStringList* FLines;
};

class TVisIniCtrl : public TVisCustomComponent {
    UPD_CLASS(TVisIniCtrl)
public:
    explicit TVisIniCtrl(TComponent* owner);
    ~TVisIniCtrl() override;

    bool AlphaCounter() const { return FAlphaCounter; }
    void SetAlphaCounter(bool v);
    bool Common() const { return FCommon; }
    void SetCommon(bool v) { FCommon = v; }
    const AnsiString& IniFile() const { return FIniFile; }
    void SetIniFile(const AnsiString& v);
    TVisPathPrefix IniPrefix() const { return FIniPrefix; }
    void SetIniPrefix(TVisPathPrefix v) { FIniPrefix = v; }
    int MaxEntries() const { return FMaxEntries; }
    void SetMaxEntries(int v);
    bool NetUser() const { return FNetUser; }
    void SetNetUser(bool v);
    const AnsiString& User() const { return FUser; }
    void SetUser(const AnsiString& v) { FUser = v; }
    const AnsiString& RegPath() const { return FRegPath; }
    void SetRegPath(const AnsiString& v) { FRegPath = v; }
    TVisRegRootKey RegRoot() const { return FRegRoot; }
    void SetRegRoot(TVisRegRootKey v) { FRegRoot = v; }
    TVisIniTarget Target() const { return FTarget; }
    void SetTarget(TVisIniTarget v);
    TVisIniTarget EffectiveTarget() const { return FEffectiveTarget; }
    int EncKey() const { return FEncKey; }
    void SetEncKey(int v) { FEncKey = static_cast<uint16_t>(v); }
    bool Encoded() const { return FEncoded; }
    void SetEncoded(bool v) { FEncoded = v; }
    TVisIniCryptMode CryptMode() const { return FCryptMode; }
    void SetCryptMode(TVisIniCryptMode v) { FCryptMode = v; }
    TVisIniCryptEvent OnEncodeString;
    TVisIniCryptEvent OnDecodeString;
    void SetOnEncodeString(const TVisIniCryptEvent& e) { OnEncodeString = e; }
    void SetOnDecodeString(const TVisIniCryptEvent& e) { OnDecodeString = e; }

    TVisMemIniFile* MemIniFile() const { return FMemIni; }
    // The ini file name with its folder (the executable's name with ".INI" when none is set).
    AnsiString ComposedFileName() const;
    // The logged-on user, or "(Unknown)".
    virtual AnsiString GetUserName();
    virtual AnsiString EncodeString(const AnsiString& s);
    virtual AnsiString DecodeString(const AnsiString& s);

private:
    bool FAlphaCounter = false;
    bool FCommon = true;
    AnsiString FIniFile;
    TVisPathPrefix FIniPrefix = ppWindows;
    Byte FMaxEntries = 16;
    bool FNetUser = false;
    AnsiString FUser;
    AnsiString FRegPath;
    TVisRegRootKey FRegRoot = rpCurrentUser;
    TVisIniTarget FTarget = itAuto;
    TVisIniTarget FEffectiveTarget = itRegistry;
    uint16_t FEncKey = 40817;
    bool FEncoded = false;
    TVisIniCryptMode FCryptMode = icmKey;
    TVisMemIniFile* FMemIni = nullptr;
};

// The key scrambler and its reverse (length kept).
AnsiString VisScramble(const AnsiString& s, uint16_t key);
AnsiString VisUnscramble(const AnsiString& s, uint16_t key);
// Bytes as printable text ("3:HF9S" for abc) and back; EConvertError on a malformed text.
AnsiString VisToTextForm(const AnsiString& s);
AnsiString VisFromTextForm(const AnsiString& s);
