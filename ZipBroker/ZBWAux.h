// The archive level of the worker chain (TZBCore < TZBWAux < TZBWorker < TZBDLLOpr): the
// archive name and comment, the current archive model (held by the central-directory
// container), opening an archive, and the self-extracting settings copied for an operation.
// Also gives the archive layers (work file, model, entries) read access to the settings
// the core copied from the component.
#pragma once

#include "ZipBroker/ZBCore.h"

#include <functional>
#include <vector>

class TZBCenDir;
class TZBZipFile;
class TZBZipCopy;
class TZBWorkFile;
class TIcon;

// The boxes a self-extractor's stub may show its message in (the settings block's message
// kind), chosen by "1|" or "2|" in front of the component's SFXMessage.
constexpr uint16_t SFXAskOkCancel = MB_OKCANCEL | MB_ICONINFORMATION;
constexpr uint16_t SFXAskYesNo = MB_YESNO | MB_ICONQUESTION;

// SetZipFileName: only take the name, or read the archive too (reporting failures or not).
enum : int {
    zfnNameOnly = 0,
    zfnRead = 1,
    zfnReadQuiet = 2,
};

// What an Add finds at the archive's name (TZBWAux::AddTarget).
enum TZBAddTarget : uint8_t {
    zatArchive,    // the archive, read: it is added to
    zatNew,        // nothing: a new archive may be written there
    zatNoArchive,  // something that is no archive (or a set that cannot be read): kept
};

// How an edit writes back the set it was read from (TZBWAux::EditLayout).
struct TZBSetLayout {
    AnsiString Name;       // what the old set's parts are named after; "" when not a set
    int Parts = 0;         // the old set's parts
    uint8_t Naming = 0;    // their naming (zpnNumbered, zpnCompat, zpnVolume)
    int64_t PartSize = 0;  // the size each new part is written to; 0: what a volume takes
};

class TZBWAux : public TZBCore {
public:
    explicit TZBWAux(TCustomZipBroker* owner);
    const char* ClassName() const override { return "TZBWAux"; }
    void AfterConstruction() override;
    void BeforeDestruction() override;

    // -- virtual operations, in slot order --
    void SetEncoding(TZBEncodingOpts value) override;
    void SetEncoding_CP(unsigned value) override;
    // Copies the self-extracting settings, then the core's start.
    void Start() override;
    // After a failed operation the current archive keeps only its disk-cancel bit and is
    // marked for a reload; then the core's Done.
    void Done(bool Good) override;
    // Stream compression and expansion, filled in by the engine layer. method: 2 on entry;
    // 2 on return when the data were compressed (Deflate) or are to be expanded (Undeflate).
    virtual void Deflate(TStream* out, TStream* in, int64_t count, uint32_t& crc,
                         uint8_t& method) = 0;
    virtual void Undeflate(TStream* out, TStream* in, int64_t count, uint32_t& crc,
                           uint8_t& method) = 0;

    // -- archive level --
    void SetZipFileName(const AnsiString& name, int mode);
    // written: the model the archive was just written from, taken for its entries (see
    // TZBZipFile::ListWritten).
    void ReadArchive(const AnsiString& name, bool quiet, TZBZipFile* written = nullptr);
    TZBZipFile* CurrentZip(bool mustBeValid, bool checkDisk);
    // The archive read again when a failed operation left its model to be read again (and,
    // evenWithout, when there is no model read from it): raises 11451 when another program
    // holds it.
    void ReadAgainIfDue(bool evenWithout);
    // An archive that could not be read because another program holds it open is said to
    // be in use, not taken for an invalid or empty one.
    void CheckNotInUse(const TZBZipFile* z) const;
    // The one decision of every Add (files, a stream, another archive's entries) on the file
    // at ZipFileName: the archive is added to (read again here when the current model was
    // not read from it), and a new archive may be written only where nothing is, neither a
    // file (an empty one too) nor a part of a set named after it. Anything else is not
    // written over.
    TZBAddTarget AddTarget();
    // Whether a file named like a part of a set is one by its records.
    bool IsSetPart(const AnsiString& file);
    // The one check of every road that writes an archive back from the model z: the files
    // z was read from (the one file, or every part of a set) must still be those files. 0
    // when they are (or when z was read from nothing to compare with: a removable disk);
    // the files judged are then held against other writers until LetGoOfJudged, which the
    // road calls just before it replaces them (and every operation's end does). Else
    // -11057 ("File changed"), or -11451 when another program has one open (it may be
    // writing it): the road then refuses with the files kept, or reads the archive again,
    // and the model is read again when the operation ends.
    int ModelIsFile(TZBZipFile* z);
    // ModelIsFile as a refusal: raises 11057 (or 11451) when the files are not the ones z
    // was read from.
    void RequireModelIsFile(TZBZipFile* z);
    void LetGoOfJudged();
    // The message id that refuses to write a file: in use, or cannot be written.
    static int CannotWriteId(const AnsiString& name);
    void Clear() override;
    // After a good operation: the settings read from the current archive go back into the
    // component; true when that was done.
    bool Done();
    // True when z, a part of a spanned set, was opened through the set's detached stub: the
    // executable then holds the self-extractor settings and its own copy of the end record.
    bool OpenedThroughDetachedStub(const TZBZipFile* z) const;
    int IsZipSFX(const AnsiString& name);
    // Joins the spanned archive inName into one archive outName (no file-name part: a new
    // temporary file, whose name is returned). The output is written beside its target and
    // takes its name only when complete; a part of the set is never overwritten.
    int ReadSpan(const AnsiString& inName, AnsiString& outName, bool toTemp);
    // Writes the archive inName as a spanned set named after outName.
    int WriteSpan(const AnsiString& inName, const AnsiString& outName, bool toTemp);
    int WriteSpanned(TZBZipFile* in, TZBZipCopy* out, bool toTemp);
    // Copies a file with its modification time: 0, or -1 (destination cannot be written),
    // -2 (copy failed), -3 (no source), -4 (time not set; the copy stays), -9 (sizes differ).
    // The destination is replaced only by a complete copy.
    int Copy_File(const AnsiString& source, const AnsiString& dest);
    // count -1: to the end of the input. 0, or -2 when a read or write fails.
    int CopyHandles(HANDLE in, HANDLE out, int64_t count);
    TMemoryStream* TakeStub();
    // Before an edit rewrites a self-extracting archive: the executable in front of its zip
    // data becomes the stub that target is written with.
    void KeepArchiveStub(TZBZipFile* archive, TZBZipFile* target);
    // Writes the current archive without anything in front of its zip data to dest (empty:
    // the archive's name with ".zip"), which then becomes the current archive.
    int ConvertToZIP(const AnsiString& dest);
    // Writes the current archive (behind stub when given; taken over) to a temporary file
    // beside target, which then takes target's name and becomes the current archive. A
    // failed rename deletes the temporary file and calls renameFailed with its name (which
    // throws the caller's error).
    int WriteBesideAndRename(const AnsiString& target, TMemoryStream* stub,
                             const std::function<void(const AnsiString& temp)>& renameFailed);
    // The stub (found by SFXPath, checked by size and version) completed with the settings
    // block of the SFX settings, as the worker's stub stream.
    void PrepareStub();
    // Writes the current archive behind a stub to dest (empty: the archive's name with
    // ".exe"), which then becomes the current archive.
    int ConvertToSFX(const AnsiString& dest);
    // The settings block of an executable's stub back into the component's SFX settings.
    int ReadSFXSettings(const AnsiString& file);
    // Draws icon over the stub's first icon image, in place: the stub keeps its size.
    void ReplaceStubIcon(TMemoryStream* stub, TIcon* icon);
    // A new file holding the stub, its settings block and an empty archive, for an add.
    int WriteEmptySFXStub(const AnsiString& fileName);
    // Writes the current archive as a spanned set named dest with ".zip" and its stub, with
    // a copy of the set's central directory, as the detached executable dest (empty: the
    // archive's name with ".exe"). An archive that fits one volume with its stub becomes an
    // ordinary self-extracting archive.
    int ConvertToSpanSFX(const AnsiString& dest);
    // The bytes of the detached stub for that archive, with the current stub stream.
    int64_t DetachedHeaderSize(TZBZipFile* archive);
    // The stub with the central directory of the set just written, as exeName.
    int WriteDetachedStub(TZBZipFile* spanned, const AnsiString& exeName);
    // WriteSpanned with room for a detached stub of that size kept free on the first volume.
    int WriteSpannedReserving(TZBZipFile* in, TZBZipCopy* out, int64_t detached, bool toTemp);
    // Writes in as a set named target (with its detached stub exeTarget when not empty; room
    // of detached bytes kept for it on the first volume). Unless on a floppy the set is
    // written beside the files it replaces under temporary names and takes their names only
    // when complete, so a failure leaves them as they were and nothing beside them; with
    // askOverwrite the question before overwriting names the files replaced. Within a
    // TSetEdit, parts of the old set that the new set does not replace are deleted. out is
    // the output object, its naming mode preset or not.
    // Returns 0 or a negative message id; aside tells whether the old files were kept.
    int WriteSetBeside(TZBZipFile* in, TZBZipCopy* out, const AnsiString& target, int64_t detached,
                       bool toTemp, const AnsiString& exeTarget, bool askOverwrite, bool& aside);
    // The one decision of how an edit writes back a set: its parts keep the naming and the
    // size they have, unless the caller set a MaxVolumeSize of its own. A plain archive is a
    // set of one part (it becomes a set only when zwoDiskSpan asks for one).
    TZBSetLayout EditLayout(TZBZipFile* set) const;
    // While one lives, every set this worker writes follows the layout: parts of its size,
    // and afterwards the parts of the old set that the new one did not replace are deleted.
    class TSetEdit {
    public:
        TSetEdit(TZBWAux* worker, const TZBSetLayout& layout);
        ~TSetEdit();
        TSetEdit(const TSetEdit&) = delete;
        TSetEdit& operator=(const TSetEdit&) = delete;

    private:
        TZBWAux* FWorker;
        int64_t FKeptSize;
        TZBSetLayout FKeptLayout;
    };
    // The file name of part i (from 0) of a set of parts named after name in that naming
    // mode (numbered or compatible).
    static AnsiString PartOfSet(const AnsiString& name, int i, int parts, uint8_t mode);
    // True when a set at this name is written beside the files it replaces and swapped in:
    // on every volume but a floppy, whatever form the name takes.
    static bool SetWrittenBeside(const AnsiString& name);

    TZBCenDir* CenDir() const { return FCenDir; }
    const AnsiString& ZipFileName() const { return FZipFileName; }
    void SetZipFileNameField(const AnsiString& n) { FZipFileName = n; }
    const AnsiString& ZipComment() const { return FZipComment; }
    void SetZipCommentField(const AnsiString& c) { FZipComment = c; }

    // -- the settings the core copied, for the archive layers --
    const AnsiString& TempDir() const { return FTempDir; }
    TZBSpanOpts SpanOptions() const { return FSpanOptions; }
    void SetSpanOptions(TZBSpanOpts o) { FSpanOptions = o; }
    TZBWriteOpts WriteOptions() const { return FWriteOptions; }
    TZBAddOpts AddOptions() const { return FAddOptions; }
    bool AllowUndo() const { return FHowToDelete == htdAllowUndo; }
    TZBEncodingOpts Encoding() const { return static_cast<TZBEncodingOpts>(FEncoding); }
    TZBEncodingOpts EncodeAs() const { return static_cast<TZBEncodingOpts>(FEncodeAs); }
    unsigned EncodingCP() const { return FEncoding_CP; }
    bool SkipFolderEntries() const { return FSkipFolderEntries; }
    bool ConfirmErase() const { return FConfirmErase; }
    int AnswerAll() const { return FAnswerAll; }
    void SetAnswerAll(int a) { FAnswerAll = a; }
    // Tests and tools drive the archive layers without a component.
    void SetSettingsForTest(bool utf8, int8_t verbosity, bool unattended) {
        FUseUTF8 = utf8;
        FVerbosity = verbosity;
        FUnattended = unattended;
    }
    void SetWriteOptionsField(TZBWriteOpts o) { FWriteOptions = o; }
    void SetTempDirField(const AnsiString& d) { FTempDir = d; }

protected:
    bool FSpanSFX = false;
    TZBCenDir* FCenDir = nullptr;
    AnsiString FSFXRegFailPath;
    AnsiString FSFXCaption;
    AnsiString FSFXCommandLine;
    AnsiString FSFXDefaultDir;
    AnsiString FSFXMessage;
    // The box the stub shows its message in: 0, SFXAskOkCancel ("1|") or SFXAskYesNo ("2|").
    uint16_t FSFXMessageKind = 0;
    TZBSFXOpts FSFXOptions;
    TZBOvrOpts FSFXOverWriteMode = ovrConfirm;
    AnsiString FSFXPath;
    AnsiString FZipComment;
    AnsiString FZipFileName;
    TMemoryStream* FStub = nullptr;
    TIcon* FSFXIcon = nullptr;    // a copy of the component's, or none
    TZBSetLayout FReplacing;      // the set an edit writes back, while a TSetEdit lives
    std::vector<HANDLE> FJudged;  // the files ModelIsFile judged, held until let go

private:
    // The archive at ZipFileName read into a new model without reporting anything; nullptr
    // when it is no archive (held: the part another program holds open, if that is why).
    TZBZipFile* ReadQuietly(AnsiString& held);
    void CopySFXSettings();
    AnsiString SFXText(const AnsiString& s) const;
    std::string StubSettings();
};
