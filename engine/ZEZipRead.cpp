#include "engine/ZEZipRead.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>

#include "engine/ZEContract.h"
#include "engine/ZERecords.h"
#include "engine/ZEText.h"

namespace ze {

namespace {

using zrec::Get16;
using zrec::Get32;
using zrec::Get64;
// A central directory bigger than this is refused rather than read into memory.
const int64_t kMaxCentral = 512LL * 1024 * 1024;
// The central directory's own digital-signature record, which may close it.
const uint32_t kSigDirSignature = 0x05054b50;

using zrec::FindExtra;
bool DosStyleHost(uint16_t madeBy) {
    unsigned host = madeBy >> 8;
    return host == 0 || host == 6 || host == 11 || host == 14;
}

void DecodeName(ZEEntry& e, int32_t enc, uint32_t codePage) {
    const std::string& raw = e.rawName;
    if (e.flags & 0x800) {
        if (ToWide(raw.data(), raw.size(), CP_UTF8, e.name, true)) {
            e.utf8Name = true;
            return;
        }
    }
    if (enc != ZE_ENC_OEM && enc != ZE_ENC_NONE) {
        const unsigned char* d;
        size_t n;
        if (FindExtra(e.extra, zrec::TagUnicodePath, d, n) && n >= 5 && d[0] == 1) {
            uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(raw.data()), (uInt)raw.size());
            if ((uint32_t)crc == Get32(d + 1) &&
                ToWide(reinterpret_cast<const char*>(d + 5), n - 5, CP_UTF8, e.name, true)) {
                e.utf8Name = true;
                return;
            }
        }
    }
    bool tryUtf8 =
        enc == ZE_ENC_UTF8 || ((enc == ZE_ENC_AUTO || enc == ZE_ENC_UPATH) &&
                               !DosStyleHost(e.madeBy) && IsNonAsciiUtf8(raw.data(), raw.size()));
    if (tryUtf8 && ToWide(raw.data(), raw.size(), CP_UTF8, e.name, true)) {
        e.utf8Name = true;
        return;
    }
    // Names stored in the ANSI code page say so by an NTFS host of version 3.0 (what the
    // add's "no conversion" encoding writes).
    bool ansi = enc == ZE_ENC_NONE || (enc == ZE_ENC_AUTO && e.madeBy == 0x0B1E);
    unsigned cp = codePage != 0 ? codePage : (ansi ? CP_ACP : CP_OEMCP);
    if (!ToWide(raw.data(), raw.size(), cp, e.name, false))
        ToWide(raw.data(), raw.size(), CP_OEMCP, e.name, false);
}

void ReadNtfsTimes(ZEEntry& e) {
    const unsigned char* d;
    size_t n;
    if (!FindExtra(e.extra, zrec::TagNtfs, d, n) || n < 4) return;
    size_t pos = 4;
    while (pos + 4 <= n) {
        uint16_t tag = Get16(d + pos), len = Get16(d + pos + 2);
        if (len > n - pos - 4) return;
        if (tag == 1 && len >= 24) {
            auto ft = [](uint64_t v) {
                FILETIME f;
                f.dwLowDateTime = (DWORD)v;
                f.dwHighDateTime = (DWORD)(v >> 32);
                return f;
            };
            e.ntfsMTime = ft(Get64(d + pos + 4));
            e.ntfsATime = ft(Get64(d + pos + 12));
            e.ntfsCTime = ft(Get64(d + pos + 20));
            e.hasNtfsTime = true;
            return;
        }
        pos += 4 + (size_t)len;
    }
}

// Replaces escaped 32-bit values by those of the Zip64 extra block.
const wchar_t* ApplyZip64(ZEEntry& e, uint32_t usize32, uint32_t csize32, uint32_t off32,
                          uint16_t disk16) {
    bool needU = usize32 == 0xFFFFFFFF, needC = csize32 == 0xFFFFFFFF, needO = off32 == 0xFFFFFFFF,
         needD = disk16 == 0xFFFF;
    if (!needU && !needC && !needO && !needD) return nullptr;
    const unsigned char* d;
    size_t n;
    if (!FindExtra(e.extra, zrec::TagZip64, d, n)) return L"Zip64 extra field missing";
    size_t pos = 0;
    auto take = [&](uint64_t& v) {
        if (pos + 8 > n) return false;
        v = Get64(d + pos);
        pos += 8;
        return true;
    };
    if (needU && !take(e.usize)) return L"Zip64 extra field too short";
    if (needC && !take(e.csize)) return L"Zip64 extra field too short";
    if (needO && !take(e.localOffset)) return L"Zip64 extra field too short";
    return nullptr;
}

// The directory as the end records describe it, before it is checked against the file.
struct CentralClaim {
    uint16_t disk = 0, cdDisk = 0;
    uint64_t count = 0, cdSize = 0, cdOffset = 0;
    int64_t cdEnd = 0;  // where the directory really ends: at the (Zip64) end record
    bool zip64 = false;
};

// A Zip64 end record of the fixed size, read from pos; false when none is there.
bool ReadEnd64At(const ZEFile& file, int64_t pos, unsigned char (&z)[zrec::End64Size]) {
    return file.ReadAt(pos, z, sizeof z) && Get32(z) == zrec::SigEnd64;
}

// The last end record whose comment fits within the file; the search goes back no
// further than the longest comment allows.
int32_t ReadEndRecord(const ZEFile& file, int64_t size, CentralClaim& claim, std::wstring& why) {
    if (size < (int64_t)zrec::EndSize) {
        why = L"not a zip archive (too short)";
        return ZE_ERR_INVALID_ZIP;
    }
    size_t tailLen = (size_t)std::min<int64_t>(size, (int64_t)(zrec::EndSize + 0xFFFF));
    int64_t tailPos = size - (int64_t)tailLen;
    std::vector<unsigned char> tail(tailLen);
    if (!file.ReadAt(tailPos, tail.data(), tailLen)) {
        why = L"read error";
        return ZE_ERR_READ;
    }
    for (size_t p = tailLen - zrec::EndSize + 1; p-- > 0;) {
        if (Get32(&tail[p]) == zrec::SigEnd &&
            p + zrec::EndSize + Get16(&tail[p + 20]) <= tailLen) {
            zrec::EndRecord end;
            end.Decode(&tail[p]);
            claim.disk = end.disk;
            claim.cdDisk = end.cdDisk;
            claim.count = end.entries;
            claim.cdSize = end.cdSize;
            claim.cdOffset = end.cdOffset;
            claim.cdEnd = tailPos + (int64_t)p;
            return 0;
        }
    }
    why = L"no end of central directory record: not a zip archive";
    return ZE_ERR_INVALID_ZIP;
}

// With a Zip64 locator right before the end record, the Zip64 end record replaces
// the end record's values; without one the claim stays as it is.
int32_t ReadZip64End(const ZEFile& file, CentralClaim& claim, std::wstring& why) {
    int64_t endPos = claim.cdEnd;
    if (endPos < (int64_t)zrec::Loc64Size) return 0;
    unsigned char loc[zrec::Loc64Size];
    zrec::Locator64 locator;
    int64_t locPos = endPos - (int64_t)zrec::Loc64Size;
    if (!file.ReadAt(locPos, loc, sizeof loc) || !locator.Decode(loc)) return 0;
    if (locator.end64Disk != 0 || locator.disks > 1) {
        why = L"multi-part archives are not supported";
        return ZE_ERR_MULTIPART;
    }
    unsigned char z[zrec::End64Size];
    int64_t z64Pos = -1;
    // Where the locator says, else right before the locator (an archive behind a
    // stub keeps its unshifted offsets).
    if (locPos >= (int64_t)zrec::End64Size) {
        uint64_t z64Off = locator.end64Offset;
        int64_t before = locPos - (int64_t)zrec::End64Size;
        if (z64Off <= (uint64_t)before && ReadEnd64At(file, (int64_t)z64Off, z))
            z64Pos = (int64_t)z64Off;
        else if (ReadEnd64At(file, before, z))
            z64Pos = before;
    }
    if (z64Pos < 0) {
        why = L"Zip64 end record not found";
        return ZE_ERR_INVALID_ZIP;
    }
    zrec::End64Record end64;
    end64.Decode(z);
    claim.zip64 = true;
    claim.disk = end64.disk != 0 ? 1 : 0;
    claim.cdDisk = end64.cdDisk != 0 ? 1 : 0;
    claim.count = end64.entries;
    claim.cdSize = end64.cdSize;
    claim.cdOffset = end64.cdOffset;
    claim.cdEnd = z64Pos;
    return 0;
}

}  // namespace

int32_t ZEZipReader::Open(const std::wstring& path, std::wstring& why) {
    if (!file_.OpenRead(path.c_str())) {
        DWORD err = GetLastError();
        why = Fmt(L"Cannot open archive %ls (error %lu)", path.c_str(), (unsigned long)err);
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ZE_ERR_NOT_FOUND
                                                                          : ZE_ERR_ZIP_OPEN;
    }
    size_ = file_.Size();
    if (size_ <= 0) {
        why = Fmt(L"Archive %ls is empty", path.c_str());
        return ZE_ERR_EMPTY_ZIP;
    }
    int32_t r = LocateCentral(why);
    if (r != 0 && !why.empty()) why = Fmt(L"%ls: %ls", path.c_str(), why.c_str());
    return r;
}

int32_t ZEZipReader::LocateCentral(std::wstring& why) {
    CentralClaim claim;
    int32_t r = ReadEndRecord(file_, size_, claim, why);
    if (r == 0) r = ReadZip64End(file_, claim, why);
    if (r != 0) return r;
    zip64_ = claim.zip64;
    if (claim.disk != 0 || claim.cdDisk != 0) {
        why = L"multi-part archives are not supported";
        return ZE_ERR_MULTIPART;
    }
    count_ = claim.count;
    return PlaceCentral(claim.cdOffset, claim.cdSize, claim.cdEnd, why);
}

int32_t ZEZipReader::PlaceCentral(uint64_t cdOffset, uint64_t cdSize, int64_t cdEnd,
                                  std::wstring& why) {
    if (cdSize > (uint64_t)cdEnd || cdOffset > (uint64_t)cdEnd) {
        // A directory that cannot fit before the end record: believe only a start
        // that really holds a central header.
        if (cdOffset < (uint64_t)cdEnd && CentralAt((int64_t)cdOffset)) {
            cdSize = (uint64_t)cdEnd - cdOffset;
            warnings_.push_back(L"central directory size is wrong");
        } else {
            why = L"central directory size or offset out of range";
            return ZE_ERR_NO_CENTRAL;
        }
    }
    int64_t delta = cdEnd - (int64_t)(cdOffset + cdSize);
    if (cdSize == 0) {
        delta = cdEnd - (int64_t)cdOffset;
        if (delta < 0) delta = 0;
        cdStart_ = cdEnd;
        cdSize_ = 0;
        delta_ = delta;
        return 0;
    }
    if (delta < 0) {
        if (!CentralAt((int64_t)cdOffset)) {
            why = L"central directory overlaps its end record";
            return ZE_ERR_NO_CENTRAL;
        }
        cdSize = (uint64_t)cdEnd - cdOffset;
        delta = 0;
        warnings_.push_back(L"central directory size is wrong");
    } else if (delta > 0) {
        if (CentralAt((int64_t)cdOffset + delta)) {
            // data in front of the archive (a stub): every offset moves by delta
        } else if (CentralAt((int64_t)cdOffset)) {
            // the offset holds but the size does not reach the end record: read on
            // until the headers stop
            delta = 0;
            cdSize = (uint64_t)cdEnd - cdOffset;
            warnings_.push_back(L"central directory size is wrong");
        } else {
            why = L"central directory not found";
            return ZE_ERR_NO_CENTRAL;
        }
    } else if (!CentralAt((int64_t)cdOffset)) {
        why = L"central directory not found";
        return ZE_ERR_NO_CENTRAL;
    }
    if ((int64_t)cdSize > kMaxCentral) {
        why = L"central directory too large";
        return ZE_ERR_NOMEMORY;
    }
    delta_ = delta;
    cdStart_ = (int64_t)cdOffset + delta;
    cdSize_ = (int64_t)cdSize;
    return 0;
}

bool ZEZipReader::CentralAt(int64_t pos) const {
    unsigned char sig[4];
    return file_.ReadAt(pos, sig, 4) && Get32(sig) == zrec::SigCentral;
}

int32_t ZEZipReader::ReadCentral(std::vector<ZEEntry>& entries, int32_t nameEncoding,
                                 uint32_t codePage, std::vector<std::wstring>& warnings) {
    entries.clear();
    if (cdSize_ == 0) {
        if (count_ != 0)
            warnings.push_back(Fmt(L"central directory announces %llu entries but holds none",
                                   (unsigned long long)count_));
        return 0;
    }
    std::vector<unsigned char> cd((size_t)cdSize_);
    if (!file_.ReadAt(cdStart_, cd.data(), cd.size())) return ZE_ERR_UNEXPECTED_EOF;
    size_t pos = 0, n = cd.size();
    while (pos + zrec::CentralSize <= n && Get32(&cd[pos]) == zrec::SigCentral) {
        const unsigned char* h = &cd[pos];
        zrec::CentralHeader ch;
        ch.Decode(h);
        size_t nameLen = ch.nameLen, extraLen = ch.extraLen, commentLen = ch.commentLen;
        size_t total = zrec::CentralSize + nameLen + extraLen + commentLen;
        if (total > n - pos) {
            warnings.push_back(L"central directory truncated in an entry");
            break;
        }
        ZEEntry e;
        e.index = entries.size();
        e.madeBy = ch.madeBy;
        e.needed = ch.needed;
        e.flags = ch.flags;
        e.method = ch.method;
        e.dosTime = ch.dosTime;
        e.dosDate = ch.dosDate;
        e.crc = ch.crc;
        uint32_t csize32 = ch.csize, usize32 = ch.usize, off32 = ch.offset;
        uint16_t disk16 = ch.diskStart;
        e.csize = csize32;
        e.usize = usize32;
        e.localOffset = off32;
        e.extAttr = ch.extAttr;
        e.intAttr = ch.intAttr;
        e.comment.assign(reinterpret_cast<const char*>(h + zrec::CentralSize + nameLen + extraLen),
                         commentLen);
        e.rawName.assign(reinterpret_cast<const char*>(h + zrec::CentralSize), nameLen);
        e.extra.assign(reinterpret_cast<const char*>(h + zrec::CentralSize + nameLen), extraLen);
        e.invalid = ApplyZip64(e, usize32, csize32, off32, disk16);
        DecodeName(e, nameEncoding, codePage);
        ReadNtfsTimes(e);
        if (!e.invalid) {
            // The data must lie before the directory: check with the smallest local
            // header it can have, before anything is read from there.
            uint64_t limit = (uint64_t)cdStart_;
            uint64_t off = e.localOffset + (uint64_t)delta_;
            if (e.localOffset > limit || off > limit || off + zrec::LocalSize > limit)
                e.invalid = L"local header offset out of range";
            else if (e.csize > limit - off - zrec::LocalSize)
                e.invalid = L"compressed size runs past the data area";
            else
                e.localOffset = off;
        }
        entries.push_back(std::move(e));
        pos += total;
    }
    if (pos < n && entries.empty()) return ZE_ERR_NO_CENTRAL;
    // Headers that stop before the directory's end (a damaged signature, not the
    // directory's own signature record) leave entries unread behind them.
    if (pos < n && !(pos + 4 <= n && Get32(&cd[pos]) == kSigDirSignature))
        warnings.push_back(Fmt(L"central directory damaged after %llu entries",
                               (unsigned long long)entries.size()));
    uint64_t found = entries.size();
    bool countOk = zip64_ ? count_ == found : (count_ & 0xFFFF) == (found & 0xFFFF);
    if (!countOk)
        warnings.push_back(Fmt(L"central directory announces %llu entries, %llu found",
                               (unsigned long long)count_, (unsigned long long)found));

    // Every local header is checked now, so that a broken one cannot take part in
    // the overlap test below.
    for (ZEEntry& e : entries)
        if (!e.invalid) e.invalid = CheckLocal(e);
    // Entries whose data overlap another's (the trick of zip bombs that reuse one
    // block of data many times) are refused.
    std::vector<size_t> order;
    for (size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].invalid) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return entries[a].localOffset < entries[b].localOffset; });
    uint64_t prevEnd = 0;
    for (size_t i : order) {
        ZEEntry& e = entries[i];
        if (e.localOffset < prevEnd) {
            e.invalid = L"data overlaps another entry";
            continue;
        }
        prevEnd = (uint64_t)e.dataStart + e.csize;
    }
    return 0;
}

const wchar_t* ZEZipReader::CheckLocal(ZEEntry& e) const {
    unsigned char h[zrec::LocalSize];
    if (!file_.ReadAt((int64_t)e.localOffset, h, sizeof h)) return L"cannot read local header";
    zrec::LocalHeader lh;
    if (!lh.Decode(h)) return L"local header signature wrong";
    uint64_t s = e.localOffset + zrec::LocalSize + lh.nameLen + lh.extraLen;
    if (s > (uint64_t)cdStart_ || e.csize > (uint64_t)cdStart_ - s)
        return L"entry data runs past the data area";
    // One name changed in transit makes the entry damaged, not a file of another name. A
    // masked directory (flag bit 13) hides the local name on purpose.
    if (!(e.flags & 0x2000)) {
        std::string local(lh.nameLen, '\0');
        if (lh.nameLen != e.rawName.size() ||
            !file_.ReadAt((int64_t)e.localOffset + zrec::LocalSize, &local[0], local.size()) ||
            local != e.rawName)
            return L"its local header gives another name";
    }
    e.dataStart = (int64_t)s;
    return nullptr;
}

}  // namespace ze
