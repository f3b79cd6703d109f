/*
 * Finds, decodes and writes the records that end a zip archive, and locates the last part of a
 * multi-part set. ReadEOC drives the reading: OpenEOC resets the fields, opens the file, probes
 * its start and finds the end record, then ReadZip64EOC replaces values too big for that record.
 * Results are negative message numbers on failure and otherwise flags or, when writing, a length.
 * RetryMultiPart takes the result of a failed read, tries other part names or disks and calls
 * ReadEOC on them. WriteEOC works from the same central directory fields that reading fills.
 */
#include "ZipBroker/ZBEOC.h"

#include "ZipBroker/ZBDrv.h"
#include "ZipBroker/ZBLE.h"
#include "ZipBroker/ZBUtils.h"
#include "ZipBroker/ZBWAux.h"

#include <memory>

namespace {

// A multi-part set has at most 999 parts (three-digit part numbers).
constexpr uint32_t kMaxDisks = 999;
constexpr int kMaxPartTries = 1001;

}  // namespace

// The base part is copied in any case; the end record fields just when other is a TZBEOC too and
// not this object.
void TZBEOC::AssignFrom(TZBWorkFile* other) {
    TZBWorkFile::AssignFrom(other);
    TZBEOC* o = dynamic_cast<TZBEOC*>(other);
    if (!o || o == this) return;
    FCentralDisk = o->FCentralDisk;
    FCentralEntriesOnDisk = o->FCentralEntriesOnDisk;
    FCentralOffset = o->FCentralOffset;
    FCentralSize = o->FCentralSize;
    FEOCOffset = o->FEOCOffset;
    FMultiDisk = o->FMultiDisk;
    FPrefixLength = o->FPrefixLength;
    FTotalEntries = o->FTotalEntries;
    FZip64MadeBy = o->FZip64MadeBy;
    FZip64Needed = o->FZip64Needed;
    FZip64 = o->FZip64;
    FZip64EOCLength = o->FZip64EOCLength;
    FZipComment = o->FZipComment;
    FZip64RecOffset = o->FZip64RecOffset;
}

// On success the file stays open and the result holds eocBadEnd and eocShifted at most. On failure
// it is closed.
int TZBEOC::ReadEOC(bool skipZip64) {
    try {
        int r = OpenEOC();
        // With skipZip64 the placeholder values stay in the fields, and the caller is not told,
        // since eocNeedZip64 is masked out below.
        if (r >= 0 && (r & eocNeedZip64) && !skipZip64) r = ReadZip64EOC(r);
        if (r < 0) Close();
        return r < 0 ? r : r & (eocBadEnd | eocShifted);
    } catch (const EZipBroker& e) {
        // Library errors become negative results like the others; anything else is passed on, but
        // not before the file is closed.
        Close();
        return -e.Ident();
    } catch (...) {
        Close();
        throw;
    }
}

// Kind of archive from the first bytes; -DS_NoValidZip when there are not even four.
int TZBEOC::ProbeKind() {
    FArchiveKind = zakUnknown;
    uint8_t b[4];
    if (Read(b, 4) != 4) return -ZBMsg::DS_NoValidZip;
    uint32_t sig = ZBGet32(b);
    if (sig == ZB_LOCAL_SIG) {
        FArchiveKind = zakZip;
    } else if (sig == ZB_DATADESC_SIG) {
        // The data descriptor signature at the very start marks a spanned set if a local header
        // follows at once. Otherwise the kind stays unknown, which is no error.
        if (Read(b, 4) == 4 && ZBGet32(b) == ZB_LOCAL_SIG) {
            FArchiveKind = zakSpanned;
            FMultiDisk = true;
        }
    } else if (b[0] == 0x4D && b[1] == 0x5A) {
        // "MZ" opens a DOS or Windows executable, so the archive is taken to sit behind a program
        // stub.
        FArchiveKind = zakSFX;
    }
    return 0;
}

// Finds the end record: at the very end, else by a bounded backward scan. Returns flags.
int TZBEOC::FindEOC() {
    int64_t size = Size();
    if (size < ZB_EOC_SIZE) return -ZBMsg::DS_NoValidZip;
    FFileSize = size;
    uint8_t rec[ZB_EOC_SIZE];
    if (Seek(size - ZB_EOC_SIZE, soBeginning) < 0) return -ZBMsg::DS_FailedSeek;
    if (Read(rec, ZB_EOC_SIZE) != ZB_EOC_SIZE) return -ZBMsg::DS_EOCBadRead;
    // Quick path for an archive without a comment: the record is then the last thing in the file
    // and no scan is needed.
    if (ZBGet32(rec) == ZB_EOC_SIG) {
        FEOCOffset = size - ZB_EOC_SIZE;
        // The record touches the end of the file, so a comment length other than 0 promises bytes
        // that are not there.
        int flags = ZBGet16(rec + 20) != 0 ? eocBadEnd : 0;
        return flags | DecodeEOC(rec);
    }
    int window = static_cast<int>(std::min<int64_t>(ZB_EOC_SCAN, size));
    std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(window)]);
    if (Seek(size - window, soBeginning) < 0) return -ZBMsg::DS_FailedSeek;
    if (Read(buf.get(), window) != window) return -ZBMsg::DS_EOCBadRead;
    // Runs backwards so that the signature nearest the end wins. The start leaves room for a whole
    // fixed record, so decoding cannot read past the buffer.
    for (int p = window - ZB_EOC_SIZE; p >= 0; --p) {
        const uint8_t* q = buf.get() + p;
        if (ZBGet32(q) != ZB_EOC_SIG) continue;
        FEOCOffset = size - window + p;
        int declared = ZBGet16(q + 20);
        // The declared length may exceed what the file holds; the comment is cut to the bytes
        // present.
        int shown = std::min(declared, window - p - ZB_EOC_SIZE);
        int flags = DecodeEOC(q);
        FZipComment.assign(reinterpret_cast<const char*>(q + ZB_EOC_SIZE),
                           static_cast<size_t>(shown));
        // Flags a comment that stops short of the file end or runs past it. With 10 bytes declared
        // and 14 present, FFileSize is set to end after the 10, leaving out the 4 extra; with 4
        // present it stays the real size.
        if (p + ZB_EOC_SIZE + declared != window) {
            FFileSize = FEOCOffset + ZB_EOC_SIZE + shown;
            flags |= eocBadEnd;
        }
        return flags;
    }
    return -ZBMsg::DS_NoValidZip;
}

// Stores the fields as they are, placeholders included, and returns eocNeedZip64 if one of them
// has all bits set.
int TZBEOC::DecodeEOC(const uint8_t* rec) {
    zrec::EndRecord e;
    e.Decode(rec);
    uint16_t thisDisk = e.disk, cenDisk = e.cdDisk, onDisk = e.diskEntries, total = e.entries;
    uint32_t cenSize = e.cdSize, cenOffset = e.cdOffset;
    FDiskNr = thisDisk;
    // The end record lies on the last disk, so its zero-based number plus one is the size of the
    // set.
    FTotalDisks = thisDisk + 1;
    // The placeholder says nothing about the number of disks, so it does not count as a multi-disk
    // archive.
    FMultiDisk = thisDisk != 0 && thisDisk != zrec::Escape16;
    FTotalEntries = total;
    FCentralEntriesOnDisk = onDisk;
    FCentralDisk = cenDisk;
    FCentralOffset = cenOffset;
    FCentralSize = cenSize;
    bool escaped = total == zrec::Escape16 || onDisk == zrec::Escape16 ||
                   thisDisk == zrec::Escape16 || cenDisk == zrec::Escape16 ||
                   cenOffset == zrec::Escape32 || cenSize == zrec::Escape32;
    return escaped ? eocNeedZip64 : 0;
}

int TZBEOC::OpenEOC() {
    // Everything is reset before the file is opened, so a failed open cannot leave values of an
    // earlier archive behind.
    FMultiDisk = false;
    FDiskNr = FTotalDisks = 0;
    FCentralEntriesOnDisk = FTotalEntries = 0;
    FCentralDisk = 0;
    FCentralOffset = FCentralSize = FEOCOffset = FPrefixLength = 0;
    FZip64MadeBy = FZip64Needed = 0;
    FZip64 = false;
    // -1 means that no Zip64 record was found; 0 would be a valid offset.
    FZip64RecOffset = -1;
    FZipComment.clear();
    // A file that is already open is used as it is. OpenFailure supplies the reason, which
    // RetryMultiPart needs to tell a missing file from a locked one.
    if (!FIsOpen && !Open(fmOpenRead | fmShareDenyWrite)) return OpenFailure();
    int r = ProbeKind();
    if (r >= 0) r = FindEOC();
    if (r < 0) {
        Close();
        return r;
    }
    return r & (eocBadEnd | eocShifted | eocNeedZip64);
}

// Returns 0 when the record was taken, 1 when there is none at this place so that the caller may
// look elsewhere, and a negative number when it cannot be used. escapes is cleared on success
// alone.
int TZBEOC::DecodeZip64Record(const uint8_t* rec, int64_t at, int& escapes) {
    zrec::End64Record e;
    if (!e.Decode(rec)) return 1;
    uint64_t size = e.recordSize;
    uint16_t madeBy = e.madeBy, needed = e.needed;
    // this disk: taken from the locator
    uint32_t cenDisk = e.cdDisk;
    uint64_t onDisk = e.diskEntries, total = e.entries, cenSize = e.cdSize, cenOffset = e.cdOffset;
    // Stored before the check, so the needed version is known even when the archive is refused as
    // unsupported.
    FZip64Needed = needed;
    if ((needed & 0xFF) > 45 || size < 44) return -ZBMsg::DS_Unsupported;
    // Entry counts are kept in 32 bits and sizes and offsets in signed 64, so larger values are
    // refused here rather than cut by the casts below.
    if (total > 0xFFFFFFFFu || onDisk > 0xFFFFFFFFu || cenSize > uint64_t(INT64_MAX) ||
        cenOffset > uint64_t(INT64_MAX))
        return -ZBMsg::DS_EOCBadRead;
    FZip64RecOffset = at;
    // The record's size field leaves out the signature (4 bytes) and itself (8), hence 12 more:
    // the least size of 44 makes a record of 56 bytes.
    FZip64EOCLength = static_cast<int64_t>(size) + 12;
    FZip64MadeBy = madeBy;
    // Just the fields holding a placeholder are replaced; a value that fitted into the end record
    // stays in force.
    if (FCentralDisk == zrec::Escape16) FCentralDisk = static_cast<int>(cenDisk), FZip64 = true;
    if (FTotalEntries == zrec::Escape16)
        FTotalEntries = static_cast<uint32_t>(total), FZip64 = true;
    if (FCentralEntriesOnDisk == zrec::Escape16)
        FCentralEntriesOnDisk = static_cast<uint32_t>(onDisk), FZip64 = true;
    if (FCentralSize == zrec::Escape32) FCentralSize = static_cast<int64_t>(cenSize), FZip64 = true;
    if (FCentralOffset == zrec::Escape32)
        FCentralOffset = static_cast<int64_t>(cenOffset), FZip64 = true;
    escapes = 0;
    return 0;
}

int TZBEOC::ReadZip64EOC(int flags) {
    if (flags < 0 || !(flags & eocNeedZip64)) return flags;
    // Escapes that only a Zip64 record can resolve: without one they must not be taken as
    // real offsets and sizes. 16-bit counts of 0xFFFF are real in old archives.
    int escapes = (FCentralOffset == zrec::Escape32 || FCentralSize == zrec::Escape32 ||
                   FCentralDisk == zrec::Escape16)
                      ? 1
                      : 0;
    // Where the central directory should end: at the end record, or at the Zip64 record once one
    // is found.
    int64_t position = FEOCOffset;
    if (FEOCOffset >= ZB_LOC64_SIZE) {
        uint8_t loc[ZB_LOC64_SIZE];
        if (Seek(FEOCOffset - ZB_LOC64_SIZE, soBeginning) < 0) return -ZBMsg::DS_FailedSeek;
        if (Read(loc, ZB_LOC64_SIZE) != ZB_LOC64_SIZE) return -ZBMsg::DS_EOCBadRead;
        zrec::Locator64 l;
        const bool isLocator = l.Decode(loc);
        uint32_t recDisk = l.end64Disk;
        uint64_t recOffset = l.end64Offset;
        uint32_t disks = l.disks;
        // An escaped disk number beside a locator whose disk count would have fitted does not
        // match, so the locator is passed over.
        if (isLocator && !(FDiskNr == zrec::Escape16 && disks < zrec::Escape16)) {
            FZip64 = true;
            if (disks == 0 || disks > kMaxDisks) return -ZBMsg::DS_EOCBadRead;
            FTotalDisks = static_cast<int>(disks);
            FDiskNr = FTotalDisks - 1;
            // The Zip64 record must lie on the same, last volume as its locator, as no other
            // volume is opened here.
            if (recDisk != static_cast<uint32_t>(FDiskNr)) return -ZBMsg::DS_EOCBadRead;
            // The record lies before the locator; where the locator says, or (behind a stub
            // whose offsets were not adjusted) right in front of the locator.
            int64_t latest = FEOCOffset - ZB_LOC64_SIZE - ZB_EOC64_SIZE;
            int64_t tries[2] = {
                recOffset <= uint64_t(INT64_MAX) ? static_cast<int64_t>(recOffset) : -1, latest};
            for (int64_t at : tries) {
                if (at < 0 || at > latest) continue;
                uint8_t rec[ZB_EOC64_SIZE];
                if (Seek(at, soBeginning) < 0) return -ZBMsg::DS_FailedSeek;
                if (Read(rec, ZB_EOC64_SIZE) != ZB_EOC64_SIZE) return -ZBMsg::DS_EOCBadRead;
                // A result of 1 moves on to the second place; a real error ends the search at
                // once.
                int r = DecodeZip64Record(rec, at, escapes);
                if (r < 0) return r;
                if (r == 0) {
                    position = at;
                    break;
                }
            }
        }
    }
    // Still set when no record was found, so placeholder offsets never reach the caller as real
    // ones.
    if (escapes) return -ZBMsg::DS_EOCBadRead;
    // Bytes in front of the archive that its offsets do not count. With the directory ending at
    // 1500, a size of 300 and a stored offset of 1000, the prefix is 200.
    FPrefixLength = position - FCentralSize - FCentralOffset;
    if (FPrefixLength != 0) flags |= eocShifted;
    return flags;
}

// Returns the length of the end record with its comment, or a negative error. The central
// directory fields must be final by now.
int TZBEOC::WriteEOC() {
    FTotalDisks = FDiskNr + 1;
    // The record holds the comment length in 16 bits.
    if (FZipComment.size() > 0xFFFF) return -ZBMsg::DS_EOCBadWrite;
    bool need64 = false;
    // Besides narrowing the value, notes in need64 that it did not fit. The placeholder value
    // itself counts as too big, since a reader would take it for an escape: 65534 is stored, 65535
    // is escaped.
    auto f16 = [&need64](int64_t v) -> uint16_t {
        if (v >= zrec::Escape16) return need64 = true, zrec::Escape16;
        return static_cast<uint16_t>(v);
    };
    auto f32 = [&need64](int64_t v) -> uint32_t {
        if (v >= zrec::Escape32) return need64 = true, zrec::Escape32;
        return static_cast<uint32_t>(v);
    };
    uint16_t thisDisk =
        FTotalDisks < 65536 ? static_cast<uint16_t>(FTotalDisks - 1) : zrec::Escape16;
    if (thisDisk == zrec::Escape16) need64 = true;
    // Records that had to move on to a volume of their own hold no central entries there.
    const int centralEnd = FDiskNr < 0 ? 0 : FDiskNr;
    auto entriesOn = [this, centralEnd](int disk) -> int64_t {
        return disk == centralEnd ? FCentralEntriesOnDisk : 0;
    };
    auto buildEOC = [&](uint16_t disk) {
        zrec::EndRecord e;
        e.disk = disk;
        e.cdDisk = f16(FCentralDisk);
        // An escaped disk number cannot be compared with centralEnd, so the stored count is used
        // directly.
        e.diskEntries = f16(disk == zrec::Escape16 ? FCentralEntriesOnDisk : entriesOn(disk));
        e.entries = f16(FTotalEntries);
        e.cdSize = f32(FCentralSize);
        e.cdOffset = f32(FCentralOffset);
        e.commentLen = static_cast<uint16_t>(FZipComment.size());
        TZBWriter w;
        e.Encode(w.Data);
        w.Bytes(FZipComment);
        return w.Data;
    };
    // Has to be built before need64 is tested, since building it is what sets the flag.
    std::string eoc = buildEOC(thisDisk);
    if (!need64) {
        int len = static_cast<int>(eoc.size());
        int r = WriteBlock(eoc.data(), -(len | ZBWriteNoFit));
        if (r == ZBNoFitResult) {
            if (FDiskNr < zrec::Escape16) {
                // The block landed on a new volume, so the disk number and the entries on this
                // disk change. The length does not, as those fields have a fixed width, so len
                // stays right.
                eoc = buildEOC(static_cast<uint16_t>(FDiskNr));
                r = WriteBlock(eoc.data(), -(len | ZBWriteNoFit));
            } else {
                // The move brought the disk number up to the placeholder value, which takes the
                // Zip64 form below.
                need64 = true;
            }
        }
        if (!need64)
            return r == len ? ZB_EOC_SIZE + CommentLength()
                            : (r < 0 && r != ZBNoFitResult ? r : -ZBMsg::DS_EOCBadWrite);
    }
    FZip64 = true;
    // The Zip64 record, its locator and the end record go out as one block: a reader finds
    // the record through the locator only on the locator's own volume.
    auto buildZip64 = [&](int disk, int64_t recPos) {
        zrec::End64Record e64;
        e64.disk = static_cast<uint32_t>(disk);
        e64.cdDisk = static_cast<uint32_t>(FCentralDisk);
        e64.diskEntries = static_cast<uint64_t>(entriesOn(disk));
        e64.entries = FTotalEntries;
        e64.cdSize = static_cast<uint64_t>(FCentralSize);
        e64.cdOffset = static_cast<uint64_t>(FCentralOffset);
        zrec::Locator64 l;
        l.end64Disk = static_cast<uint32_t>(disk);
        l.end64Offset = static_cast<uint64_t>(recPos);
        // The locator holds the number of disks, one more than the zero-based number of the last;
        // ReadZip64EOC checks the two against each other.
        l.disks = static_cast<uint32_t>(disk + 1);
        TZBWriter w;
        e64.Encode(w.Data);
        l.Encode(w.Data);
        return w.Data +
               buildEOC(disk < zrec::Escape16 ? static_cast<uint16_t>(disk) : zrec::Escape16);
    };
    // The locator must hold the offset of the Zip64 record, which is the position at which this
    // block begins.
    std::string tail = buildZip64(FDiskNr, Position());
    int len = static_cast<int>(tail.size());
    int r = WriteBlock(tail.data(), -(len | ZBWriteNoFit));
    if (r == ZBNoFitResult) {
        // moved on to a fresh volume: the record starts it
        tail = buildZip64(FDiskNr, 0);
        r = WriteBlock(tail.data(), -(len | ZBWriteNoFit));
    }
    // The Zip64 record and locator are written but not counted in the returned length.
    return r == len ? ZB_EOC_SIZE + CommentLength() : -ZBMsg::DS_EOCBadWrite;
}

// Returns the name, without its folder, of the first match in the order the system lists them; it
// may be any part of the set. Empty when there is none.
AnsiString TZBEOC::FindPart(const AnsiString& base, bool zNumbered) {
    AnsiString pattern = zNumbered ? base + ".z??*" : base + "???.zip";
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return AnsiString();
    AnsiString found;
    do {
        AnsiString n = fd.cFileName;
        int number = 0;
        if (zNumbered) {
            size_t dot = n.find_last_of('.');
            AnsiString ext = dot == AnsiString::npos ? AnsiString() : UpperCase(n.substr(dot + 1));
            // "set.z02" gives 2. The closing .zip of such a set has no number, so it gets one that
            // passes the test below.
            if (ext.size() > 1 && ext[0] == 'Z')
                number = ext == "ZIP" ? 99999 : StrToIntDef(ext.substr(1), 0);
        } else if (n.size() >= 7) {
            // The last seven characters are three digits and ".zip": "set002.zip" gives 2. Text
            // that is no number gives 0 and is skipped.
            number = StrToIntDef(n.substr(n.size() - 7, 3), 0);
        }
        if (number > 0) {
            found = n;
            break;
        }
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return found;
}

// Looks for the last part of a set after a first read failed with firstResult. Returns 0 or more
// with the file open when a part with a fitting end record is found.
int TZBEOC::RetryMultiPart(bool skipZip64, int firstResult) {
    int result = -ZBMsg::DS_FileOpen;
    int parts = 0;
    bool floppy = false;
    AnsiString folder = ExtractFilePath(FFileName);
    AnsiString base = ChangeFileExt(FFileName, "");
    FWorkDrive->SetPath(FFileName);
    // Called to renew the label and space; whether a disk is present is settled later by the
    // prompt.
    FWorkDrive->HasMedia(false);
    floppy = FWorkDrive->IsFloppy();
    bool looked = false;
    // The name itself does not exist, so it may be the base name of a set whose parts carry
    // numbers.
    if (firstResult == -ZBMsg::DS_NoInFile) {
        looked = true;
        // On a floppy just the parts on the inserted disk can be seen, so any of them will do as a
        // start.
        if (floppy) {
            AnsiString n = FindPart(base, false);
            if (n.empty()) n = FindPart(base, true);
            if (n.empty()) return -ZBMsg::DS_NoInFile;
            SetFileName(folder + n);
        } else if (UpperCase(ExtractFileExt(FFileName)) == ".ZIP") {
            AnsiString ext = ExtractFileExt(FFileName);
            int firstAge = -1;
            bool held = false;
            result = -ZBMsg::DS_NoInFile;
            // Goes through set001.zip, set002.zip and so on until one has an end record, which the
            // last part alone should have. The first missing number ends the search.
            for (int part = 1; part <= kMaxPartTries; ++part) {
                if (FWorker && FWorker->Tick()) break;
                AnsiString n = base + IntToStr(1000 + part).substr(1, 3) + ext;
                int age = File_Age(n);
                if (age == -1) {
                    result = -ZBMsg::DS_NoInFile;
                    break;
                }
                if (firstAge == -1)
                    firstAge = age;
                else if (!SpanOptions().Contains(spAnyTime) && age != firstAge) {
                    result = -ZBMsg::DS_NoInFile;
                    break;
                }
                SetFileName(n);
                ++parts;
                const int read = ReadEOC(skipZip64);
                if (read >= 0) {
                    // The end record must name as many disks as the number of the part it was
                    // found in: part 3 has to say 3.
                    if (FTotalDisks != part) {
                        Close();
                        return -ZBMsg::DS_FileOpen;
                    }
                    FNamingMode = zpnNumbered;
                    result = 0;
                    break;
                }
                // Remembered across the loop, because a later part that is missing would otherwise
                // hide that one was locked.
                held = held || read == -ZBMsg::WZ_InUse;
            }
            if (!FIsOpen && held) {
                // No part ended the set and one was held open: that may be the last one, and
                // looking further would only find a part that is not.
                FFileName.clear();
                return -ZBMsg::WZ_InUse;
            }
            if (!FIsOpen) result = -ZBMsg::DS_NoInFile;
            if (FileExists(ChangeFileExt(base, ".z01"))) {
                Close();
                return result;
            }
        }
    }
    int tries = 0;
    // Skipped when the search above left a part open. Two rounds at most: the current name, then
    // one found by pattern.
    while (!FIsOpen && tries++ < 2) {
        result = ReadEOC(skipZip64);
        if (result >= 0) break;
        FNewDiskWanted = true;
        // -1 makes AskForDisk request the last disk, where the end record is.
        FDiskNr = -1;
        AskForDisk(false, false);
        // On a fixed drive a file that was there but could not be read has no other disk to turn
        // to.
        if (!floppy && !looked) {
            result = -ZBMsg::DS_NoValidZip;
            break;
        }
        // The disk may have been changed, so the part is looked up afresh; the pattern that
        // matches also settles the naming mode.
        AnsiString n = FindPart(base, false);
        if (!n.empty())
            FNamingMode = zpnNumbered;
        else if (!(n = FindPart(base, true)).empty())
            FNamingMode = zpnCompat;
        else {
            result = -ZBMsg::DS_NoInFile;
            break;
        }
        SetFileName(folder + n);
    }
    // A numbered file whose end record tells of a single disk is an archive of its own, not the
    // end of a set, unless it starts with the spanning marker.
    if (result >= 0 && looked && !floppy && parts > 0 && FArchiveKind != zakSpanned &&
        FTotalDisks == 1)
        result = -ZBMsg::DS_FileOpen;
    else if (result >= 0 && looked && !floppy && parts > 0 && FTotalDisks != parts)
        result = -ZBMsg::DS_NoValidZip;
    if (result < 0) {
        Close();
        // An empty name goes with the failure, so that the last name tried is not mistaken for the
        // archive.
        FFileName.clear();
    }
    return result;
}
