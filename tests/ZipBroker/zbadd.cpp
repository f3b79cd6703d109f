// Driver of the adding black-box tests: one adding or stream operation through TZipBroker.
//   zbadd add ZIP [options] SPEC...      Add (SPECs are FSpecArgs)
//   zbadd addstream ZIP NAME INFILE      AddStreamToFile with the file's bytes
//   zbadd tostream ZIP NAME OUTFILE      ExtractFileToStream
//   zbadd pack INFILE OUTFILE            AddStreamToStream
//   zbadd unpack INFILE OUTFILE          ExtractStreamToStream
//   zbadd deflate|undeflate INFILE OUTFILE METHOD   Deflate / Undeflate (method 0-3)
//   zbadd undeflate-cases CASES          Undeflate of every case of CASES (records of a kind
//                                        byte and a 4-byte little-endian length, then its
//                                        bytes; 'P' sets the prefix, 'C' is a case of raw
//                                        deflate data: the prefix and its own bytes), printing
//                                        "CASE <index> <ErrCode> <size> <crc>" for its output
//   zbadd readspan INFILE OUTFILE        ReadSpan (OUTFILE "-": a temporary file)
//   zbadd writespan INFILE OUTFILE       WriteSpan (--max BYTES, --compat for .z01 parts,
//                                        --keep-first BYTES, --status-disk ACTION)
//   zbadd delete ZIP SPEC...             Delete (SPECs are FSpecArgs)
//   zbadd rename ZIP OLD=NEW...          Rename of those entries
//   zbadd merge ZIP SRC                  AddZippedFiles of every entry of SRC
//   zbadd tozip ZIP                      ConvertToZIP (prints the new ZipFileName)
//   zbadd tosfx ZIP                      ConvertToSFX with the SFX settings of --sfx-*
//   zbadd tospansfx ZIP EXE              ConvertToSpanSFX (--max, --compat, --sfx-*;
//                                        --min-free BYTES: MinFreeVolumeSize)
//   zbadd sfxinfo EXE                    opens EXE, prints its SFX settings, SFXIcon and IsZipSFX
//   zbadd stubicon EXE...                "ICON <error id> <offset> <size>": the icon walk, per file
//   (--sfx-caption, --sfx-dir, --sfx-cmd, --sfx-message, --sfx-regfail TEXT; --sfx-options
//    BITS of TZBSFXOpts; --sfx-overwrite 0-2; --sfx-path PATH; --utf8-texts: UseUTF8;
//    --sfx-icon ICOFILE: SFXIcon)
//   add ... --span                       (WriteOptions zwoDiskSpan: the archive is a set)
// Options: --dll DIR --level N --recurse --dirnames --nosepdirs --hidden --password PW
//   --encrypt --update --freshen --move --ntfs --utf8 --oem --root DIR --excl SPEC
//   --archive-only --reset-archive --cancel-after N (cancel at the Nth progress report)
//   --comment TEXT (OnFileComment for every entry) --rename FROM=TO (OnSetAddName)
//   --entry-level NAME=N (OnSetAddLevel) --store-ext LIST (ExtAddStoreSuffixes)
//   --no-suffixes (AddStoreSuffixes empty) --zip-comment TEXT --nul (null input stream)
//   --from DATETIME (AddFromDate with AddFrom, days since 1899-12-30)
//   --trace (Trace and Verbose: the component's trace lines come as MSG 0)
//   --lock FILE (held open without sharing during the operation)
//   --vanish FILE (deleted at the first progress report, once the files are listed)
//   --failed-first (add: an Add with nothing to add runs first on the same component; its
//    failure drops the directory read when the name was set)
// Prints "MSG <id> <text>" for every OnMessage, "SKIP <type> <name>" for every skip, then
// "RESULT <ErrCode> <SuccessCnt>" (for the stream operations also "CRC <hex> METHOD <m>").
// Exit code 0 when ErrCode is 0, else 1; 2 for bad arguments.
#include "ZipBroker/ZBDllLoad.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZipBroker.h"
#include "base/Graphics.h"
#include "base/Streams.h"
#include "base/Units.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: zbadd add|addstream|tostream|pack|unpack|deflate|undeflate ...\n");
    return 2;
}

// The system's own CRC-32 (ntdll), not the component's or the engine's.
uint32_t OutputCrc(const void* data, size_t n) {
    using TCrc = DWORD(WINAPI*)(DWORD, const BYTE*, INT);
    static TCrc f = reinterpret_cast<TCrc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlComputeCrc32")));
    return f(0, static_cast<const BYTE*>(data), static_cast<INT>(n));
}

int UndeflateCases(TZipBroker* z, const AnsiString& file) {
    TMemoryStream* all = CreateObj<TMemoryStream>();
    all->LoadFromFile(file);
    const char* p = static_cast<const char*>(all->Memory());
    const size_t total = static_cast<size_t>(all->Size());
    AnsiString prefix;
    size_t at = 0;
    z->SetDll_Load(true);  // one load for all the cases
    for (int index = 0; at + 5 <= total;) {
        const char kind = p[at];
        uint32_t len;
        std::memcpy(&len, p + at + 1, 4);
        at += 5;
        if (len > total - at) break;
        const AnsiString bytes(p + at, len);
        at += len;
        if (kind == 'P') {
            prefix = bytes;
            continue;
        }
        TMemoryStream* in = CreateObj<TMemoryStream>();
        TMemoryStream* out = CreateObj<TMemoryStream>();
        in->WriteBuffer(prefix.data(), static_cast<int32_t>(prefix.size()));
        in->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
        TZBDeflates method = zmDeflate;
        unsigned crc = 0;
        const int err = z->Undeflate(in, out, -1, method, crc);
        std::printf("CASE %d %d %lld %08x\n", index++, err, static_cast<long long>(out->Size()),
                    OutputCrc(out->Memory(), static_cast<size_t>(out->Size())));
        FreeObj(in);
        FreeObj(out);
    }
    z->SetDll_Load(false);
    FreeObj(all);
    std::fflush(stdout);
    return at == total ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
    RegisterUnit("ZipBroker", ZipBrokerInitialize, ZipBrokerFinalize);
    TUnitsScope units;
    TZipBroker* z = CreateComponent<TZipBroker>(nullptr);
    z->Unattended = true;
    const AnsiString mode = argv[1];
    TZBAddOpts opts;
    std::vector<AnsiString> positional;
    AnsiString comment;
    bool haveComment = false, nullInput = false, atEnd = false;
    TZBMergeOpts mergeOpt = mrgNever;
    std::map<AnsiString, AnsiString> renames;
    std::map<AnsiString, int> levels;
    int cancelAfter = -1;
    AnsiString lockPath, vanishPath;
    int statusAction = -1;  // OnStatusDisk answers this TZBDiskAction (and prints its call)
    bool failedFirst = false;
    for (int i = 2; i < argc; ++i) {
        const AnsiString a = argv[i];
        auto next = [&]() -> AnsiString { return i + 1 < argc ? AnsiString(argv[++i]) : ""; };
        if (a == "--dll")
            z->DLLDirectory = next();
        else if (a == "--level")
            z->AddCompLevel = std::atoi(next().c_str());
        else if (a == "--recurse")
            opts.Include(AddRecurseDirs);
        else if (a == "--dirnames")
            opts.Include(AddDirNames);
        else if (a == "--nosepdirs")
            opts.Include(AddNoSeparateDirs);
        else if (a == "--hidden")
            opts.Include(AddHiddenFiles);
        else if (a == "--password")
            z->SetPassword(next());
        else if (a == "--encrypt")
            opts.Include(AddEncrypt);
        else if (a == "--update")
            opts.Include(AddUpdate);
        else if (a == "--freshen")
            opts.Include(AddFreshen);
        else if (a == "--move")
            opts.Include(AddMove);
        else if (a == "--ntfs")
            opts.Include(AddNTFS);
        else if (a == "--volume")
            opts.Include(AddVolume);
        else if (a == "--version")
            opts.Include(AddVersion);
        else if (a == "--archive-only")
            opts.Include(AddArchiveOnly);
        else if (a == "--reset-archive")
            opts.Include(AddResetArchive);
        else if (a == "--utf8")
            z->SetEncoding(zeoUTF8);
        else if (a == "--oem")
            z->SetEncoding(zeoOEM);
        else if (a == "--root")
            z->RootDir = next();
        else if (a == "--excl")
            z->FSpecArgsExcl()->Add(next());
        else if (a == "--cancel-after")
            cancelAfter = std::atoi(next().c_str());
        else if (a == "--comment") {
            comment = next();
            haveComment = true;
        } else if (a == "--rename") {
            const AnsiString r = next();
            const size_t eq = r.find('=');
            renames[r.substr(0, eq)] = r.substr(eq + 1);
        } else if (a == "--entry-level") {
            const AnsiString r = next();
            const size_t eq = r.find('=');
            levels[r.substr(0, eq)] = std::atoi(r.substr(eq + 1).c_str());
        } else if (a == "--store-ext")
            z->ExtAddStoreSuffixes = next();
        else if (a == "--no-suffixes")
            z->SetAddStoreSuffixes(TZBAddStoreExts());
        else if (a == "--zip-comment")
            z->SetZipComment(next());
        else if (a == "--from") {
            opts.Include(AddFromDate);
            z->AddFrom = std::atof(next().c_str());
        } else if (a == "--max") {
            z->MaxVolumeSize = std::atoi(next().c_str());
        } else if (a == "--min-free") {
            z->MinFreeVolumeSize = std::atoi(next().c_str());
        } else if (a == "--keep-first") {
            z->KeepFreeOnDisk1 = static_cast<uint32_t>(std::atoi(next().c_str()));
        } else if (a == "--sfx-caption") {
            z->SetSFXCaption(next());
        } else if (a == "--sfx-dir") {
            z->SetSFXDefaultDir(next());
        } else if (a == "--sfx-cmd") {
            z->SetSFXCommandLine(next());
        } else if (a == "--sfx-message") {
            z->SetSFXMessage(next());
        } else if (a == "--sfx-regfail") {
            z->SetSFXRegFailPath(next());
        } else if (a == "--sfx-options") {
            z->SetSFXOptions(TZBSFXOpts::FromBits(std::strtoull(next().c_str(), nullptr, 0)));
        } else if (a == "--sfx-overwrite") {
            z->SetSFXOverWriteMode(static_cast<TZBOvrOpts>(std::atoi(next().c_str())));
        } else if (a == "--sfx-icon") {
            TMemoryStream* f = CreateObj<TMemoryStream>();
            f->LoadFromFile(next());
            TIcon* icon = CreateObj<TIcon>();
            icon->LoadFromStream(f);
            z->SetSFXIcon(icon);
            FreeObj(icon);
            FreeObj(f);
        } else if (a == "--sfx-path") {
            z->SFXPath = next();
        } else if (a == "--utf8-texts") {
            z->SetUseUTF8(true);
        } else if (a == "--span") {
            z->SetWriteOptions(TZBWriteOpts{zwoDiskSpan});
        } else if (a == "--compat") {
            z->SetSpanOptions(TZBSpanOpts{spCompatName});
        } else if (a == "--status-disk") {
            statusAction = std::atoi(next().c_str());
        } else if (a == "--lock")
            lockPath = next();
        else if (a == "--vanish")
            vanishPath = next();
        else if (a == "--failed-first")
            failedFirst = true;
        else if (a == "--trace") {
            z->SetTrace(true);
            z->SetVerbose(true);
        } else if (a == "--nul")
            nullInput = true;
        else if (a == "--at-end")  // input streams left standing at their end
            atEnd = true;
        else if (a == "--encode-as")
            z->SetEncodeAs(static_cast<TZBEncodingOpts>(std::atoi(next().c_str())));
        else if (a == "--merge-opt")
            mergeOpt = static_cast<TZBMergeOpts>(std::atoi(next().c_str()));
        else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            FreeObj(z);
            return 2;
        } else
            positional.push_back(a);
    }
    z->SetAddOptions(opts);
    z->OnMessage = TZBMessageEvent([](TObject*, int id, const TZBString& text) {
        std::printf("MSG %d %s\n", id, text.c_str());
    });
    z->OnSkipped = TZBSkippedEvent([](TObject*, const TZBString& name, TZBSkipType t, int&) {
        std::printf("SKIP %d %s\n", static_cast<int>(t), name.c_str());
    });
    int progress = 0;
    bool armed = false;  // progress counts only once the operation runs (not while opening)
    z->OnProgress = TZBProgressEvent([&](TObject*, TZBProgressDetails*) {
        if (!armed) return;
        ++progress;
        if (cancelAfter >= 0 && progress == cancelAfter) z->SetCancel(true);
        if (!vanishPath.empty() && progress == 1) DeleteFileA(vanishPath.c_str());
    });
    if (haveComment)
        z->OnFileComment =
            TZBFileCommentEvent([&](TObject*, const TZBString&, TZBString& c, bool& changed) {
                c = comment;
                changed = true;
            });
    if (!renames.empty())
        z->OnSetAddName =
            TZBSetAddNameEvent([&](TObject*, TZBString& name, const TZBString&, bool& changed) {
                auto it = renames.find(name);
                if (it == renames.end()) return;
                name = it->second;
                changed = true;
            });
    if (!levels.empty())
        z->OnSetAddLevel =
            TZBSetAddLevelEvent([&](TObject*, const TZBString& name, int& level, bool& changed) {
                auto it = levels.find(name);
                if (it == levels.end()) return;
                level = it->second;
                changed = true;
            });
    if (statusAction >= 0)
        z->OnStatusDisk = TZBStatusDiskEvent([&](TObject*, int previous, const AnsiString& name,
                                                 TZBZipDiskStatus status, TZBDiskAction& action) {
            std::printf("STATUSDISK %d %u %s\n", previous, static_cast<unsigned>(status.ToBits()),
                        name.c_str());
            action = static_cast<TZBDiskAction>(statusAction);
        });
    HANDLE lock = INVALID_HANDLE_VALUE;
    if (!lockPath.empty())
        lock = CreateFileA(lockPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    int err = 0;
    auto need = [&](size_t n) { return positional.size() >= n; };
    if (mode == "add" && need(1)) {
        z->SetZipFileName(positional[0]);
        armed = true;
        if (failedFirst) z->Add();
        for (size_t i = 1; i < positional.size(); ++i) z->FSpecArgs()->Add(positional[i]);
        err = z->Add();
    } else if (mode == "addstream" && need(3)) {
        z->SetZipFileName(positional[0]);
        armed = true;
        z->ZipStream()->LoadFromFile(positional[2]);
        if (atEnd) z->ZipStream()->SetPosition(z->ZipStream()->Size());
        err = z->AddStreamToFile(positional[1], 0, 0);
    } else if (mode == "tostream" && need(3)) {
        z->SetZipFileName(positional[0]);
        armed = true;
        TMemoryStream* s = z->ExtractFileToStream(positional[1]);
        err = z->ErrCode();
        if (s) s->SaveToFile(positional[2]);
    } else if ((armed = true) && (mode == "pack" || mode == "unpack") && need(2)) {
        TMemoryStream* in = nullptr;
        if (!nullInput) {
            in = CreateObj<TMemoryStream>();
            in->LoadFromFile(positional[0]);
            if (atEnd) in->SetPosition(in->Size());
        }
        TMemoryStream* s =
            mode == "pack" ? z->AddStreamToStream(in) : z->ExtractStreamToStream(in, 0);
        err = z->ErrCode();
        if (s) s->SaveToFile(positional[1]);
        if (in) FreeObj(in);
    } else if (mode == "readspan" && need(2)) {
        AnsiString out = positional[1] == "-" ? AnsiString() : positional[1];
        err = z->ReadSpan(positional[0], out);
        std::printf("OUT %s\n", out.c_str());
    } else if (mode == "tosfx" && need(1)) {
        z->SetZipFileName(positional[0]);
        err = z->ConvertToSFX();
        std::printf("OUT %s\n", z->GetZipFileName().c_str());
    } else if (mode == "tospansfx" && need(2)) {
        z->SetZipFileName(positional[0]);
        err = z->ConvertToSpanSFX(positional[1]);
        std::printf("OUT %s\n", z->GetZipFileName().c_str());
    } else if (mode == "sfxinfo" && need(1)) {
        z->SetZipFileName(positional[0]);
        err = z->ErrCode();
        auto hex = [](const AnsiString& s) {
            AnsiString h;
            for (unsigned char c : s) h += Format("%.2x", static_cast<int>(c));
            return h;
        };
        std::printf("SFX caption=%s dir=%s cmd=%s message=%s regfail=%s options=%u overwrite=%d\n",
                    hex(z->SFXCaption).c_str(), hex(z->SFXDefaultDir).c_str(),
                    hex(z->SFXCommandLine).c_str(), hex(z->SFXMessage).c_str(),
                    hex(z->SFXRegFailPath).c_str(), static_cast<unsigned>(z->SFXOptions.ToBits()),
                    static_cast<int>(z->SFXOverWriteMode));
        if (TIcon* icon = z->GetSFXIcon())
            std::printf("SFXICON %d %d\n", icon->Width(), icon->Height());
        else
            std::printf("SFXICON none\n");
        std::printf("ISZIPSFX %d\n", z->IsZipSFX(positional[0]));
    } else if (mode == "stubicon" && need(1)) {
        for (const AnsiString& name : positional) {
            TMemoryStream* exe = CreateObj<TMemoryStream>();
            exe->LoadFromFile(name);
            uint32_t at = 0, len = 0;
            const int r = FindStubIcon(static_cast<const uint8_t*>(exe->Memory()),
                                       static_cast<size_t>(exe->Size()), at, len);
            std::printf("ICON %d %u %u\n", r, at, len);
            FreeObj(exe);
        }
    } else if (mode == "tozip" && need(1)) {
        z->SetZipFileName(positional[0]);
        err = z->ConvertToZIP();
        std::printf("OUT %s\n", z->GetZipFileName().c_str());
    } else if (mode == "delete" && need(2)) {
        z->SetZipFileName(positional[0]);
        for (size_t i = 1; i < positional.size(); ++i) z->FSpecArgs()->Add(positional[i]);
        err = z->Delete();
    } else if (mode == "rename" && need(2)) {
        // Items OLD=NEW.
        z->SetZipFileName(positional[0]);
        std::vector<TZBRenameRec> items(positional.size() - 1);
        TList list;
        for (size_t i = 1; i < positional.size(); ++i) {
            const size_t eq = positional[i].find('=');
            items[i - 1].Source = positional[i].substr(0, eq);
            items[i - 1].Dest = positional[i].substr(eq + 1);
            list.Add(&items[i - 1]);
        }
        err = z->Rename(list, 0);
    } else if (mode == "merge" && need(2)) {
        // Every entry of SRC into ZIP, the existing ones kept (or as --merge-opt says).
        TZipBroker* src = CreateComponent<TZipBroker>(nullptr);
        src->Unattended = true;
        src->SetZipFileName(positional[1]);
        src->FSpecArgs()->Add("*.*");
        z->SetZipFileName(positional[0]);
        err = z->AddZippedFiles(src, mergeOpt);
        FreeObj(src);
    } else if (mode == "writespan" && need(2)) {
        err = z->WriteSpan(positional[0], positional[1]);
    } else if (mode == "undeflate-cases" && need(1)) {
        const int r = UndeflateCases(z, positional[0]);
        FreeObj(z);
        return r;
    } else if ((mode == "deflate" || mode == "undeflate") && need(3)) {
        TMemoryStream* in = CreateObj<TMemoryStream>();
        in->LoadFromFile(positional[0]);
        if (atEnd) in->SetPosition(in->Size());
        TMemoryStream* out = CreateObj<TMemoryStream>();
        TZBDeflates method = static_cast<TZBDeflates>(std::atoi(positional[2].c_str()));
        unsigned crc = positional.size() > 3 ? std::strtoul(positional[3].c_str(), nullptr, 16) : 0;
        err = mode == "deflate" ? z->Deflate(in, out, -1, method, crc)
                                : z->Undeflate(in, out, -1, method, crc);
        std::printf("CRC %08x METHOD %d\n", crc, static_cast<int>(method));
        if (err == 0) out->SaveToFile(positional[1]);
        FreeObj(in);
        FreeObj(out);
    } else {
        FreeObj(z);
        return Usage();
    }
    if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
    std::printf("RESULT %d %d\n", err, z->SuccessCnt());
    std::fflush(stdout);
    FreeObj(z);
    return err == 0 ? 0 : 1;
}
