// The published properties and events of TZipBroker, for the form reader.
#include "ZipBroker/ZipBroker.h"

namespace {

// Each table here holds names only, so a name's position is its one link to the enumerator it
// stands for. AddEncrypt is at position 8 counting from 0, and inserting a name before it would
// shift it and everything after it. The compiler does not compare these strings with the enum, so
// both must change together.
const TEnumNames AddOptsNames = {
    "AddDirNames",    "AddRecurseDirs", "AddMove",         "AddFreshen", "AddUpdate",
    "AddHiddenFiles", "AddArchiveOnly", "AddResetArchive", "AddEncrypt", "AddNoSeparateDirs",
    "AddVolume",      "AddFromDate",    "AddSafe",         "AddVersion", "AddNTFS"};
// The 27 names run from assGIF at position 0 to assAVI at position 26. The component does not
// start with this set empty: its default comes from ZBDefaultStoreSuffixBits.
const TEnumNames StoreSuffixNames = {
    "assGIF", "assPNG", "assZ",    "assZIP", "assZOO", "assARC", "assLZH",  "assARJ",   "assTAZ",
    "assTGZ", "assLHA", "assRAR",  "assACE", "assCAB", "assGZ",  "assGZIP", "assJAR",   "assEXE",
    "assEXT", "assJPG", "assJPEG", "ass7ZP", "assMP3", "assWMA", "assWMV",  "assDVRMS", "assAVI"};
// Bound with props::Enum, so a property holds one of these names, not a combination as with the
// sets. The component starts at zeoAuto.
const TEnumNames EncodingNames = {"zeoAuto", "zeoNone", "zeoOEM", "zeoUTF8", "zeoUPath"};
const TEnumNames ExtrOptsNames = {"ExtrDirNames",  "ExtrOverWrite", "ExtrFreshen", "ExtrUpdate",
                                  "ExtrForceDirs", "ExtrNTFS",      "ExtrTest"};
// The component starts at htdAllowUndo, the second name, so the default is not the value at
// position 0.
const TEnumNames DeleteOptsNames = {"htdFinal", "htdAllowUndo"};
// stDupName, at position 15, is the only member the component's NoSkipping set starts with.
const TEnumNames SkipTypeNames = {"stOnFreshen",
                                  "stNoOverwrite",
                                  "stFileExists",
                                  "stBadPassword",
                                  "stBadName",
                                  "stCompressionUnknown",
                                  "stUnknownZipHost",
                                  "stZipFileFormatWrong",
                                  "stGeneralExtractError",
                                  "stUser",
                                  "stCannotDo",
                                  "stNotFound",
                                  "stNoShare",
                                  "stNoAccess",
                                  "stNoOpen",
                                  "stDupName"};
const TEnumNames SpanOptsNames = {"spNoVolumeName", "spCompatName", "spWipeFiles",
                                  "spTryFormat",    "spAnyTime",    "spExactName"};
const TEnumNames WriteOptsNames = {"zwoDiskSpan", "zwoZipTime", "zwoForceDest"};
// These strings are the text matched against a form, so their spelling is part of the form format
// and must stay as it is.
const TEnumNames SFXOptNames = {
    "soAskCmdLine",           "soAskFiles",        "soHideOverWriteBox",   "soAutoRun",
    "soNoSuccessMsg",         "soExpandVariables", "soInitiallyHideFiles", "soForceHideFiles",
    "soCheckAutoRunFileName", "soCanBeCancelled",  "soCreateEmptyDirs",    "soSuccessAllways"};
const TEnumNames OvrOptsNames = {"ovrConfirm", "ovrAlways", "ovrNever"};

using Z = TCustomZipBroker;

// A plain field written by the reader.
template <class T> TPropInfo FieldProp(const char* name, T Z::*field) {
    // The closure outlives this call, so the member pointer and the name are captured by value.
    // The name is kept as a bare pointer and needs static storage, which the literals passed below
    // have.
    return props::Custom(name, [field, name](TPersistent* o, const TPropValue& v) {
        // The reference form of dynamic_cast throws std::bad_cast for an object of another class,
        // before anything is written through the member pointer.
        Z& z = dynamic_cast<Z&>(*o);
        // The branch is chosen at compile time and the others are discarded, so one template
        // serves text, floating and integer fields. Whatever is not bool, AnsiString or floating
        // goes through AsInt and is cast to the field's type: a uint32_t field given -1 would hold
        // 4294967295.
        if constexpr (std::is_same_v<T, bool>)
            z.*field = props::AsBool(v, name);
        else if constexpr (std::is_same_v<T, AnsiString>)
            z.*field = props::AsString(v, name);
        else if constexpr (std::is_floating_point_v<T>)
            z.*field = static_cast<T>(props::AsFloat(v, name));
        else
            z.*field = static_cast<T>(props::AsInt(v, name));
    });
}

}  // namespace

// FieldProp entries bypass setters, while props entries call them. Trace, Unattended, Verbose,
// DLLDirectory and ExtrBaseDir have setters that only store, so writing the field gives the same
// result; a setter that gains further work needs a props entry here. Version is accepted but
// changes nothing, because SetVersion ignores its argument. The two empty lists are where a form
// class such as TFormUpdateMain puts its methods and component fields.
const TClassInfo& TZipBroker::StaticClassInfo() {
    // Built once, on the first call, even when threads race for it. Asking TComponent for its
    // record through a function avoids relying on the initialisation order of different source
    // files.
    static const TClassInfo ci{
        "TZipBroker",
        &TComponent::StaticClassInfo(),
        &CreateForReader<TZipBroker>,
        {
            props::Bool("Active", &Z::SetActive),
            FieldProp("AddCompLevel", &Z::AddCompLevel),
            FieldProp("AddFrom", &Z::AddFrom),
            props::Set("AddOptions", &Z::SetAddOptions, AddOptsNames),
            props::Set("AddStoreSuffixes", &Z::SetAddStoreSuffixes, StoreSuffixNames),
            FieldProp("ConfirmErase", &Z::ConfirmErase),
            FieldProp("DLLDirectory", &Z::DLLDirectory),
            props::Bool("Dll_Load", &Z::SetDll_Load),
            props::Enum("Encoding", &Z::SetEncoding, EncodingNames),
            FieldProp("ExtAddStoreSuffixes", &Z::ExtAddStoreSuffixes),
            FieldProp("ExtrBaseDir", &Z::ExtrBaseDir),
            props::Set("ExtrOptions", &Z::SetExtrOptions, ExtrOptsNames),
            props::Enum("HowToDelete", &Z::SetHowToDelete, DeleteOptsNames),
            FieldProp("KeepFreeOnAllDisks", &Z::KeepFreeOnAllDisks),
            FieldProp("KeepFreeOnDisk1", &Z::KeepFreeOnDisk1),
            props::Str("Language", &Z::SetLanguage),
            FieldProp("MaxVolumeSize", &Z::MaxVolumeSize),
            FieldProp("MaxVolumeSizeKb", &Z::MaxVolumeSizeKb),
            FieldProp("MinFreeVolumeSize", &Z::MinFreeVolumeSize),
            props::Bool("NoReadAux", &Z::SetNoReadAux),
            props::Set("NoSkipping", &Z::SetNoSkipping, SkipTypeNames),
            props::Str("Password", &Z::SetPassword),
            props::Int("PasswordReqCount", &Z::SetPasswordReqCount),
            props::Str("SFXCaption", &Z::SetSFXCaption),
            props::Str("SFXCommandLine", &Z::SetSFXCommandLine),
            props::Str("SFXDefaultDir", &Z::SetSFXDefaultDir),
            props::Str("SFXMessage", &Z::SetSFXMessage),
            props::Set("SFXOptions", &Z::SetSFXOptions, SFXOptNames),
            props::Enum("SFXOverWriteMode", &Z::SetSFXOverWriteMode, OvrOptsNames),
            FieldProp("SFXPath", &Z::SFXPath),
            props::Str("SFXRegFailPath", &Z::SetSFXRegFailPath),
            FieldProp("RootDir", &Z::RootDir),
            props::Set("SpanOptions", &Z::SetSpanOptions, SpanOptsNames),
            FieldProp("TempDir", &Z::TempDir),
            FieldProp("Trace", &Z::Trace),
            FieldProp("Unattended", &Z::Unattended),
            props::Bool("UseDirOnlyEntries", &Z::SetUseDirOnlyEntries),
            props::Bool("UseUTF8", &Z::SetUseUTF8),
            FieldProp("Verbose", &Z::Verbose),
            props::Str("Version", &Z::SetVersion),
            props::Set("WriteOptions", &Z::SetWriteOptions, WriteOptsNames),
            props::Str("ZipComment", &Z::SetZipComment),
        },
        {},
        {}};
    return ci;
}

// This must run before a form holding a TZipBroker is read. The record is static, so a reference
// to it stays valid after the call.
void RegisterZipBroker() { RegisterComponentClass(TZipBroker::StaticClassInfo()); }

// Hands over the address of the same record that RegisterZipBroker uses, so both registrations
// share one description of the class.
void Register() { RegisterComponents("ZipComponents", {&TZipBroker::StaticClassInfo()}); }
