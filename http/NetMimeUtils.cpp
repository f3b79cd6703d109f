/*
 * Converts mail and header text to and from Base64, quoted-printable and encoded words. Small
 * helpers encode one group or one character, and the string, file and header routines are built on
 * them. Long input is worked off in pieces through a 1-based position that the callee advances by
 * at least one character, so the callers' loops end. File data comes through a buffered stream
 * that InitFileEncBase64 opens and EndFileEncBase64 frees, with a chunk routine called in between
 * until More is false. Header lines are either folded at break characters or cut into encoded
 * words.
 */
#include "http/NetMimeUtils.h"

#include "http/NetCharsetUtils.h"
#include "http/NetCsc.h"
#include "socket/NetUtils.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table: "=" is 64, anything outside the alphabet 255. Built at compile time so
// that a decode during another unit's start-up finds it ready.
struct Base64Reverse {
    Byte v[256];
};
// The 255 fill has to come first, as the alphabet and "=" then overwrite their own entries.
constexpr Base64Reverse MakeBase64Reverse() {
    Base64Reverse r{};
    for (Byte& b : r.v) b = 255;
    for (int i = 0; i < 64; ++i) r.v[static_cast<Byte>(kBase64Chars[i])] = static_cast<Byte>(i);
    r.v[static_cast<Byte>('=')] = 64;
    return r;
}
constexpr Base64Reverse kBase64Rev = MakeBase64Reverse();

// Four characters of the group at p (n bytes of input, 1 to 3).
void EncodeGroup(const Byte* p, int n, char* out) {
    // The bytes are lined up in 24 bits and read out six at a time; missing ones count as zero
    // bits and show up as "=". The single byte "M" (0x4D) gives 19, 16 and two pads: "TQ==".
    unsigned g = static_cast<unsigned>(p[0]) << 16;
    if (n > 1) g |= static_cast<unsigned>(p[1]) << 8;
    if (n > 2) g |= p[2];
    out[0] = kBase64Chars[(g >> 18) & 63];
    out[1] = kBase64Chars[(g >> 12) & 63];
    out[2] = n > 1 ? kBase64Chars[(g >> 6) & 63] : '=';
    out[3] = n > 2 ? kBase64Chars[g & 63] : '=';
}

}  // namespace

// A null Input or a Len of zero or less gives an empty string.
AnsiString Base64Encode(const char* Input, int Len) {
    if (Input == nullptr || Len <= 0) return AnsiString();
    // Each started group of three bytes takes four characters: 4 bytes make 2 groups, so 8
    // characters. The loop fills exactly this size.
    AnsiString out(static_cast<size_t>((Len + 2) / 3) * 4, '\0');
    const Byte* p = reinterpret_cast<const Byte*>(Input);
    char* o = &out[0];
    for (int i = 0; i < Len; i += 3, o += 4) EncodeGroup(p + i, Len - i < 3 ? Len - i : 3, o);
    return out;
}

AnsiString Base64Encode(const AnsiString& Input) {
    return Base64Encode(Input.data(), static_cast<int>(Input.size()));
}

AnsiString Base64Decode(const AnsiString& Input) {
    // Room for each full group plus one cut short, so the writes need no check: 7 characters give
    // at most 5 bytes, and 6 are reserved. The surplus is cut off at the end.
    AnsiString out(Input.size() / 4 * 3 + 3, '\0');
    char* o = &out[0];
    const Byte* in = reinterpret_cast<const Byte*>(Input.data());
    const size_t n = Input.size();
    size_t i = 0;
    for (;;) {
        // Gather the next group, stepping over line ends wherever they stand.
        Byte c[4];
        int k = 0;
        while (k < 4 && i < n) {
            Byte ch = in[i++];
            if (ch != '\r' && ch != '\n') c[k++] = ch;
        }
        if (k < 2) break;  // a lone character holds no whole byte
        // The mask keeps each value within six bits, so a character outside the alphabet (255)
        // decodes as 63 and "=" as 0 instead of disturbing neighbouring bits.
        const Byte d0 = kBase64Rev.v[c[0]] & 63, d1 = kBase64Rev.v[c[1]] & 63;
        *o++ = static_cast<char>((d0 << 2) | (d1 >> 4));
        // The count is tested before the character, since the later entries of c are unset in a
        // short group. Padding only suppresses its own byte; decoding goes on with the next group.
        if (k > 2 && c[2] != '=')
            *o++ = static_cast<char>((d1 << 4) | ((kBase64Rev.v[c[2]] & 63) >> 2));
        if (k > 3 && c[3] != '=')
            *o++ = static_cast<char>(((kBase64Rev.v[c[2]] & 63) << 6) | (kBase64Rev.v[c[3]] & 63));
        // Fewer than four characters means that the input has run out.
        if (k < 4) break;
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

void Base64EncodeEx(const AnsiString& Input, int MaxCol, int& Pos, AnsiString& Out,
                    bool MultiByteSafe, unsigned CodePage) {
    // Cleared before Input is measured, so Out and Input must be different strings.
    Out.clear();
    const int len = static_cast<int>(Input.size());
    if (Pos < 1) Pos = 1;
    if (Pos > len) return;
    if (!MultiByteSafe) {
        const Byte* p = reinterpret_cast<const Byte*>(Input.data());
        char g[4];
        // The length is tested before each group, so a MaxCol that is no multiple of 4 is passed
        // by up to three characters: 10 gives 12. With 76, 19 groups are written and Pos moves on
        // by 57.
        while (Pos <= len && (Out.empty() || static_cast<int>(Out.size()) < MaxCol)) {
            int n = len - Pos + 1 < 3 ? len - Pos + 1 : 3;
            EncodeGroup(p + Pos - 1, n, g);
            Out.append(g, 4);
            Pos += 3;
        }
        // The last group may have stepped past the end. With 4 bytes Pos goes 1, 4, 7 and is set
        // back to 5, one past the input, which callers take as finished.
        if (Pos > len + 1) Pos = len + 1;
        return;
    }
    // Whole characters: stop before the one that would pass MaxCol, or after the one that
    // meets it exactly. The first character is always taken so that callers make progress.
    const char* start = Input.c_str() + Pos - 1;
    const char* end = Input.c_str() + len;
    const char* p = start;
    while (p < end) {
        const char* next = NetStrNextChar(p, CodePage);
        // Guarantees progress when the step function stays in place; the next line keeps a
        // character cut off at the end inside the input.
        if (next <= p) next = p + 1;
        if (next > end) next = end;
        int bytes = static_cast<int>(next - start);
        // The padded length if the piece ended here: 4 bytes would need 8 characters.
        int enc = (bytes + 2) / 3 * 4;
        if (enc > MaxCol && p > start) break;
        p = next;
        if (enc >= MaxCol) break;
    }
    int taken = static_cast<int>(p - start);
    // Each piece is encoded and padded on its own, since whole characters need not fill groups of
    // three. The pieces must therefore be decoded one by one.
    Out = Base64Encode(start, taken);
    Pos += taken;
}

// Size after encoding with a CR LF after each line of 76 characters, the last one included. 100
// bytes give 136 characters on 2 lines, so 140.
Int64 CalcBase64AttachmentGrow(Int64 Size) {
    if (Size <= 0) return 0;
    Int64 encoded = (Size + 2) / 3 * 4;
    Int64 lines = (encoded + 75) / 76;
    return encoded + 2 * lines;
}

// ---- quoted-printable ------------------------------------------------------------------------

namespace {

const char kHex[] = "0123456789ABCDEF";

void AppendEscape(AnsiString& out, Byte b) {
    out += '=';
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

// A space counts as plain; tab, CR and LF do not, so line ends in the text come out as escapes.
bool PlainQP(Byte b) { return b >= 32 && b <= 126 && b != '='; }

// Quoted-printable of one character (one or more bytes).
void AppendQPChar(AnsiString& out, const char* p, int n, const TSysCharSet& extra,
                  bool spaceToUnderscore) {
    for (int i = 0; i < n; ++i) {
        Byte b = static_cast<Byte>(p[i]);
        if (spaceToUnderscore && b == ' ')
            out += '_';
        else if (PlainQP(b) && !extra.Has(p[i]))
            out += p[i];
        else
            AppendEscape(out, b);
    }
}

// Must decide exactly as AppendQPChar does, because callers use this length to choose where to
// break before writing anything.
int QPCharLength(const char* p, int n, const TSysCharSet& extra, bool spaceToUnderscore) {
    int len = 0;
    for (int i = 0; i < n; ++i) {
        Byte b = static_cast<Byte>(p[i]);
        len += (spaceToUnderscore && b == ' ') || (PlainQP(b) && !extra.Has(p[i])) ? 1 : 3;
    }
    return len;
}

// Byte length of the character at p (at least 1, never past end).
int CharLen(const char* p, const char* end, bool multiByteSafe, unsigned codePage) {
    // Without multi-byte handling each byte is its own character, and a break may fall inside a
    // real one.
    if (!multiByteSafe) return 1;
    const char* next = NetStrNextChar(p, codePage);
    if (next <= p) return 1;
    return next > end ? static_cast<int>(end - p) : static_cast<int>(next - p);
}

}  // namespace

AnsiString EncodeQuotedPrintable(const AnsiString& S) {
    // The worst case is three characters for each byte, so the loop can write without checks. No
    // soft line breaks are put in; SplitQuotedPrintableString does that.
    AnsiString out(S.size() * 3, '\0');
    char* o = &out[0];
    for (char c : S) {
        const Byte b = static_cast<Byte>(c);
        if (PlainQP(b)) {
            *o++ = c;
        } else {
            o[0] = '=';
            o[1] = kHex[b >> 4];
            o[2] = kHex[b & 15];
            o += 3;
        }
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

AnsiString DecodeQuotedPrintable(const AnsiString& S) {
    // Decoding never lengthens the text, as an escape turns three characters into one.
    AnsiString out(S.size(), '\0');
    char* o = &out[0];
    const char* p = S.data();
    const char* end = p + S.size();
    while (p < end) {
        if (*p != '=') {
            *o++ = *p++;
            continue;
        }
        const size_t left = static_cast<size_t>(end - p) - 1;  // characters after "="
        // The character after the CR is skipped without being looked at. A "=" and CR at the very
        // end are both dropped.
        if (left >= 1 && p[1] == '\r') {  // soft line break: "=", CR and the LF
            p += left >= 2 ? 3 : 2;
        } else if (left >= 2) {
            // Two characters that are not hexadecimal digits raise an error, so callers must be
            // ready for an exception on malformed text.
            if (!IsXDigit(p[1]) || !IsXDigit(p[2]))
                throw EConvertError("'$" + AnsiString(p + 1, 2) + "' is not a valid integer value");
            *o++ = static_cast<char>(XDigit(p[1]) * 16 + XDigit(p[2]));
            p += 3;
        } else {
            // A cut escape at the very end: "=" alone is dropped, "=X" kept as it stands.
            if (left == 1) {
                *o++ = p[0];
                *o++ = p[1];
            }
            p = end;
        }
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

AnsiString SplitQuotedPrintableString(const AnsiString& S) {
    // Up to 76 characters fit on a line as they are and need no soft break.
    if (S.size() <= 76) return S;
    AnsiString out;
    size_t i = 0;
    while (S.size() - i > 75) {
        size_t cut = 75;
        // Keeps an escape in one piece. A "=" as the 75th character moves the cut to 74; one as
        // the 74th, whose second digit would be cut off, moves it to 73. The closing "=" makes at
        // most 76 characters.
        if (S[i + cut - 1] == '=')
            cut -= 1;
        else if (S[i + cut - 2] == '=')
            cut -= 2;
        out.append(S, i, cut);
        out += "=\r\n";
        i += cut;
    }
    out.append(S, i, AnsiString::npos);
    return out;
}

void StrEncodeQP(const AnsiString& S, int MaxCol, const TSysCharSet& CharsToEncode, AnsiString& Out,
                 bool MultiByteSafe, unsigned CodePage) {
    // Leaves room for an escaped multi-byte character and the soft break on a line.
    if (MaxCol < 16) MaxCol = 16;
    Out.clear();
    const char* p = S.c_str();
    const char* end = p + S.size();
    int col = 0;
    while (p < end) {
        int n = CharLen(p, end, MultiByteSafe, CodePage);
        int enc = QPCharLength(p, n, CharsToEncode, false);
        // The line with this character and its soft break must stay below MaxCol.
        if (col > 0 && col + enc + 1 >= MaxCol) {
            // Only reached with something on the line, so a character too long for MaxCol still
            // gets written. With MaxCol 76 and 74 plain characters on the line, 74 + 1 + 1 reaches
            // 76 and the break comes first.
            Out += "=\r\n";
            col = 0;
        }
        AppendQPChar(Out, p, n, CharsToEncode, false);
        col += enc;
        p += n;
    }
}

namespace {

// Quoted-printable from Pos while the piece and its closing "=" fit in MaxLen; always at
// least one character.
void QPPiece(const AnsiString& S, int MaxLen, const TSysCharSet& CharsToEncode, AnsiString& Out,
             bool MultiByteSafe, unsigned CodePage, int& Pos, bool SpaceToUnderscore) {
    Out.clear();
    if (Pos < 1) Pos = 1;
    const char* end = S.c_str() + S.size();
    const char* p = S.c_str() + (Pos - 1);
    while (p < end) {
        int n = CharLen(p, end, MultiByteSafe, CodePage);
        int enc = QPCharLength(p, n, CharsToEncode, SpaceToUnderscore);
        // The extra 1 is for the closing "=", which is written only when text remains. A piece
        // without it has reached the end of S.
        if (!Out.empty() && static_cast<int>(Out.size()) + enc + 1 > MaxLen) {
            Out += '=';
            break;
        }
        AppendQPChar(Out, p, n, CharsToEncode, SpaceToUnderscore);
        p += n;
    }
    // One past the last byte taken, so Pos ends at the size of S plus 1 when the text is used up.
    Pos = static_cast<int>(p - S.c_str()) + 1;
}

}  // namespace

void StrEncodeQPEx(const AnsiString& S, int MaxLen, const TSysCharSet& CharsToEncode,
                   AnsiString& Out, bool MultiByteSafe, unsigned CodePage, bool Fold, int& Pos,
                   bool SpaceToUnderscore) {
    // Unfolded, the whole rest is one piece even when every byte is escaped.
    if (!Fold) MaxLen = 3 * static_cast<int>(S.size()) + 1;
    if (MaxLen < 16) MaxLen = 16;
    QPPiece(S, MaxLen, CharsToEncode, Out, MultiByteSafe, CodePage, Pos, SpaceToUnderscore);
}

// ---- files and streams -----------------------------------------------------------------------

namespace {

// Read-buffered view of a file stream; writes and seeks drop the buffer. The size is asked
// of the file only when the buffer was dropped, so "more" tests cost no system call.
class TMimeFileStream : public TStream {
public:
    TMimeFileStream(const AnsiString& name, uint32_t mode) : FFile(name, mode) {}
    const char* ClassName() const override { return "TMimeFileStream"; }

    int32_t Read(void* buffer, int32_t count) override {
        if (count <= 0) return 0;
        Byte* dst = static_cast<Byte*>(buffer);
        int32_t done = 0;
        while (done < count) {
            // With the buffer used up, the data comes from the file: straight into the caller's
            // memory if at least a whole buffer is still wanted, otherwise by refilling FBuf.
            if (FHead == FTail) {
                // Large reads bypass the buffer.
                if (count - done >= static_cast<int32_t>(sizeof(FBuf))) {
                    Sync();
                    int32_t r = FFile.Read(dst + done, count - done);
                    if (r <= 0) break;
                    done += r;
                    FPos += r;
                    // The file and the reader stand at the same place after a direct read, as
                    // nothing was buffered.
                    FFilePos = FPos;
                    continue;
                }
                Sync();
                int32_t r = FFile.Read(FBuf, sizeof(FBuf));
                if (r <= 0) break;
                FHead = 0;
                FTail = r;
                // The file is now ahead of the reader by what was buffered. Seek relies on this to
                // work out where FBuf starts.
                FFilePos = FPos + r;
            }
            int32_t n = std::min(count - done, FTail - FHead);
            std::memcpy(dst + done, FBuf + FHead, static_cast<size_t>(n));
            FHead += n;
            FPos += n;
            done += n;
        }
        // May be less than count at the end of the file or after a failed read; the two look alike
        // to the caller.
        return done;
    }
    int32_t Write(const void* buffer, int32_t count) override {
        // Read-ahead leaves the file beyond the reader, so the position has to be put back before
        // writing. After 10 of 100 buffered bytes the file stands at 100, but the write belongs at
        // 10.
        Drop();
        int32_t w = FFile.Write(buffer, count);
        if (w > 0) FPos += w;
        FFilePos = FPos;
        // The write may have lengthened the file, so the size is asked for again when next needed.
        FSize = -1;
        return w;
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        // A mere position query is answered from FPos and leaves the buffer and the file alone.
        if (origin == soCurrent && offset == 0) return FPos;
        int64_t target = origin == soBeginning ? offset
                         : origin == soCurrent ? FPos + offset
                                               : Size() + offset;
        // Inside the buffer: move within it.
        int64_t bufStart = FFilePos - FTail;
        // The end of the buffered data counts as inside; the next Read then finds the buffer used
        // up and refills it. With 65536 bytes buffered from position 0, a seek to 100 only sets
        // FHead to 100.
        if (FTail > 0 && target >= bufStart && target <= FFilePos) {
            FHead = static_cast<int32_t>(target - bufStart);
            FPos = target;
            return FPos;
        }
        Drop();
        FPos = FFile.Seek(target, soBeginning);
        FFilePos = FPos;
        return FPos;
    }
    int64_t Size() override {
        if (FSize < 0) {
            FSize = FFile.Size();
            // Asking for the size may move the file's position, so it is put back to where
            // FFilePos says it is. Otherwise the next refill would read from the wrong place.
            FFile.Seek(FFilePos, soBeginning);
        }
        return FSize;
    }
    void SetSize(int64_t size) override {
        Drop();
        FFile.SetSize(size);
        FSize = -1;
        // Taken from the file itself, because shortening it can leave the old position beyond the
        // new end.
        FPos = FFilePos = FFile.Seek(0, soCurrent);
    }

private:
    // Puts the file's position where the reader is.
    void Sync() {
        // Costs a seek only when the two positions differ, which they do not in plain sequential
        // reading.
        if (FFilePos != FPos) FFilePos = FFile.Seek(FPos, soBeginning);
        FHead = FTail = 0;
    }
    void Drop() {
        // Must run before the buffer is given up, since FPos is then the only record of how far
        // the reader got.
        if (FFilePos != FPos) FFile.Seek(FPos, soBeginning);
        FFilePos = FPos;
        FHead = FTail = 0;
    }

    TFileStream FFile;
    Byte FBuf[65536];
    int32_t FHead = 0, FTail = 0;  // unread bytes of FBuf
    int64_t FPos = 0;              // the reader's position
    int64_t FFilePos = 0;          // the file's own position (end of FBuf's data)
    int64_t FSize = -1;
};

// Reads count bytes unless the stream ends first.
int32_t ReadFull(TStream* s, Byte* buf, int32_t count) {
    int32_t done = 0;
    while (done < count) {
        int32_t r = s->Read(buf + done, count - done);
        if (r <= 0) break;
        done += r;
    }
    return done;
}

// A chunk of DoFileEncBase64 ends once it passes 2022 characters: 26 lines of 19 groups.
constexpr int kB64GroupsPerLine = 19;
// 26 * 19 * 3 is 1482 bytes, giving 26 lines of 76 characters and 25 line ends, 2026 in all. Being
// a multiple of three, a full chunk has no padding, so the chunks can follow one another.
constexpr int kB64ChunkBytes = 26 * kB64GroupsPerLine * 3;

}  // namespace

// The caller owns the stream and hands it back to EndFileEncBase64.
TStream* InitFileEncBase64(const AnsiString& FileName, uint32_t Mode) {
    return new TMimeFileStream(FileName, Mode);
}

void EndFileEncBase64(TStream*& Stream) {
    delete Stream;
    Stream = nullptr;
}

void DoFileEncBase64(TStream* Stream, bool& More, AnsiString& Text) {
    Byte buf[kB64ChunkBytes];
    // The chunk has to be filled as far as the data goes: a short read in the middle would put
    // padding inside the encoded text.
    int32_t got = ReadFull(Stream, buf, kB64ChunkBytes);
    // Whole groups only, as reading three bytes at a time would: a last read of fewer
    // than three bytes still ends the data and is encoded with padding.
    Text.clear();
    Text.reserve(2028);
    char g[4];
    int inLine = 0;
    for (int32_t i = 0; i < got; i += 3) {
        // A line end is written only when another group follows, so Text ends without one and the
        // caller must separate the chunks.
        if (inLine == kB64GroupsPerLine) {
            Text += "\r\n";
            inLine = 0;
        }
        EncodeGroup(buf + i, got - i < 3 ? got - i : 3, g);
        Text.append(g, 4);
        ++inLine;
    }
    More = Stream->Position() < Stream->Size();
}

void DoFileEncQuotedPrintable(TStream* Stream, bool& More, AnsiString& Line) {
    Line.clear();
    More = true;
    // The last character added at length 72 may be an escape, making 75, and the closing "=" makes
    // 76.
    while (Line.size() < 73) {
        Byte b;
        if (Stream->Read(&b, 1) != 1) {
            // Seen only when a read fails. If the data ends just as a line is full, More stays
            // true and the next call returns an empty Line with More false.
            More = false;
            break;
        }
        // The dot is escaped as well, so no line can begin with one, which SMTP would treat
        // specially.
        if (b >= 32 && b <= 126 && b != '.' && b != '=')
            Line += static_cast<char>(b);
        else
            AppendEscape(Line, b);
    }
    // Line ends of the file are escaped as data, so each line, the last included, closes with a
    // soft break.
    if (!Line.empty()) Line += '=';
}

void DoTextFileReadNoEncoding(TStream* Stream, bool& More, AnsiString& Line) {
    Line.clear();
    Byte b;
    while (Stream->Read(&b, 1) == 1) {
        // A CR is dropped wherever it stands; only LF ends a line.
        if (b == '\r') continue;
        if (b == '\n') break;
        // Tested after the LF, so a line of exactly 1022 characters is not followed by an extra
        // empty one.
        if (Line.size() >= 1022) {
            Stream->Seek(-1, soCurrent);  // this byte starts the next line
            break;
        }
        Line += static_cast<char>(b);
    }
    More = Stream->Position() != Stream->Size();
}

void DoFileLoadNoEncoding(TStream* Stream, bool& More, AnsiString& Data) {
    char buf[304];
    int32_t got = ReadFull(Stream, reinterpret_cast<Byte*>(buf), 304);
    Data.assign(buf, static_cast<size_t>(got));
    // A full block counts as more to come. 608 bytes therefore take three calls, the last
    // returning no data and More false.
    More = got == 304;
}

// Doubles a dot that begins a line, as SMTP asks: ".a", CR LF, ".b" becomes "..a", CR LF, "..b".
// Only CR LF inside Text is recognised, so when Text continues an earlier piece the caller must
// say through NotStartOfLine whether a line begins here.
void DotEscape(AnsiString& Text, bool NotStartOfLine) {
    AnsiString out;
    out.reserve(Text.size() + 8);
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '.' &&
            ((i == 0 && !NotStartOfLine) || (i >= 2 && Text[i - 1] == '\n' && Text[i - 2] == '\r')))
            out += '.';
        out += Text[i];
    }
    Text.swap(out);
}

AnsiString FilenameToContentType(const AnsiString& FileName) {
    // Only what follows the last dot counts: "a.tar.gif" is a GIF image. No dot or an unlisted
    // ending gives the general binary type.
    size_t dot = FileName.rfind('.');
    AnsiString ext = dot == AnsiString::npos ? AnsiString() : LowerCase(FileName.substr(dot + 1));
    if (ext == "htm" || ext == "html") return "text/html";
    if (ext == "gif") return "image/gif";
    if (ext == "bmp") return "image/bmp";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "txt") return "text/plain";
    return "application/octet-stream";
}

// ---- headers ---------------------------------------------------------------------------------

namespace {

bool NeedsEncodingByte(Byte b) {
    // Tab, LF and CR pass, so a line that is merely folded does not ask for encoding; other
    // control characters, DEL and bytes from 128 up do.
    return b < 9 || b == 11 || b == 12 || (b >= 14 && b <= 31) || b >= 127;
}

constexpr TSysCharSet kHdrBreakChars = "\t ,;>]";
const char kFoldBreak[] = "\r\n\t";

}  // namespace

bool NeedsEncoding(const AnsiString& S) {
    for (char c : S)
        if (NeedsEncodingByte(static_cast<Byte>(c))) return true;
    return false;
}

// Null counts as an empty string, and the scan ends at the first zero byte, whereas the string
// version looks past it and reports it.
bool NeedsEncodingPChar(const char* S) {
    for (; S && *S; ++S)
        if (NeedsEncodingByte(static_cast<Byte>(*S))) return true;
    return false;
}

AnsiString UnFoldHdrLine(const AnsiString& S) {
    AnsiString out;
    out.reserve(S.size());
    for (size_t i = 0; i < S.size(); ++i) {
        if (S[i] != '\r') {
            out += S[i];
        } else if (i + 2 < S.size() && S[i + 1] == '\n' && (S[i + 2] == '\t' || S[i + 2] == ' ')) {
            out += ' ';
            // Skips the LF and the white space, which together with the CR have become one space.
            i += 2;
        }
    }
    return out;
}

// Returns the piece of Line that begins at CurPos and moves CurPos to the start of the next. While
// scanning it remembers the last allowed break in breakPos and cuts there once MaxCol is passed.
// For "aaa bbb ccc" with MaxCol 5 the fifth character passes the limit, the break at 4 is used,
// and the piece is "aaa " with CurPos 5.
AnsiString NetWrapTextEx(const AnsiString& Line, const AnsiString& BreakStr,
                         const TSysCharSet& BreakChars, int MaxCol, const TSysCharSet& QuoteChars,
                         int& CurPos, bool MultiByteSafe, unsigned CodePage, bool ForceBreak) {
    const int len = static_cast<int>(Line.size());
    const int start = CurPos < 1 ? 1 : CurPos;
    int pos = start, col = 1, breakPos = 0;
    char quote = 0;
    bool quoted = false, foundBreakStr = false;
    // 65000 is UTF-7, which consists of ASCII bytes and is stepped through byte by byte.
    const bool stepChars = MultiByteSafe && CodePage != 65000;
    for (;;) {
        if (pos > len) {  // the rest of the line is the last piece
            // Larger than any string's length, so callers looping while the position is within the
            // text stop.
            CurPos = 0x7FFFFFFF;
            return start > len ? AnsiString() : Line.substr(static_cast<size_t>(start - 1));
        }
        if (stepChars) {
            int n = CharLen(Line.c_str() + pos - 1, Line.c_str() + len, true, CodePage);
            // Moves to the last byte of the character, so a break can fall only behind a whole
            // one. Columns count bytes.
            pos += n - 1;
            col += n - 1;
        }
        const char c = Line[pos - 1];
        const bool isBreak = BreakChars.Has(c), isQuote = QuoteChars.Has(c);
        bool closing = false;
        if (!quoted && !BreakStr.empty() && c == BreakStr[0] &&
            Line.compare(static_cast<size_t>(pos - 1), BreakStr.size(), BreakStr) == 0) {
            // An existing break outside quotes ends the piece at once, whatever the column; its
            // own characters are cut from the piece below.
            foundBreakStr = true;
            pos += static_cast<int>(BreakStr.size()) - 1;
            breakPos = pos;
        } else if (!quoted && isBreak) {
            breakPos = pos;
        } else if (isQuote) {
            if (!quoted) {
                quoted = true;
                quote = c;
                // Lets the piece end just before the quoted part, unless that would leave it
                // empty.
                if (ForceBreak && pos > start) breakPos = pos - 1;
            } else if (c == quote) {
                quoted = false;
                closing = true;
            }
        }
        // Only with ForceBreak is text without a break point cut at the column. Otherwise the
        // piece runs past MaxCol to the next break character or the end.
        if (ForceBreak && !quoted && !foundBreakStr && !isBreak && (!isQuote || closing) &&
            col >= MaxCol && breakPos == 0)
            breakPos = pos;
        const int examined = pos;
        ++pos;
        ++col;
        // No piece ends inside quotes, so a quote left open carries the piece to the end of the
        // line.
        if (quoted) continue;
        if (foundBreakStr || (col > MaxCol && breakPos >= start)) {
            AnsiString piece = Line.substr(static_cast<size_t>(start - 1),
                                           static_cast<size_t>(breakPos - start + 1));
            if (foundBreakStr) piece.resize(piece.size() - BreakStr.size());
            // A break character right before CR LF: the line end goes with this piece.
            if (!isQuote && !foundBreakStr && breakPos == examined &&
                Line.compare(static_cast<size_t>(breakPos), 2, "\r\n") == 0)
                CurPos = breakPos + 3;
            else
                CurPos = breakPos + 1;
            return piece;
        }
    }
}

void FoldHdrLine(TStrings* HdrLines, const AnsiString& HdrLine, unsigned CodePage,
                 bool MultiByteSafe) {
    int pos = 1;
    bool first = true;
    while (pos <= static_cast<int>(HdrLine.size())) {
        // The call also advances pos. Trimming removes the break space kept at the end of a piece,
        // and the tab added to later lines marks them as continuations.
        AnsiString piece = NetTrimA(NetWrapTextEx(HdrLine, kFoldBreak, kHdrBreakChars, 76,
                                                  TSysCharSet(), pos, MultiByteSafe, CodePage));
        HdrLines->Add(first ? piece : "\t" + piece);
        first = false;
    }
}

// Folds as FoldHdrLine does, but joins the pieces into one string with CR LF and a tab. Out is
// cleared first, so it must not be the same string as Input.
void FoldString(const AnsiString& Input, const TSysCharSet& BreakChars, int MaxCol, AnsiString& Out,
                bool MultiByteSafe, unsigned CodePage) {
    Out.clear();
    int pos = 1;
    bool first = true;
    while (pos <= static_cast<int>(Input.size())) {
        AnsiString piece = NetTrimA(NetWrapTextEx(Input, kFoldBreak, BreakChars, MaxCol,
                                                  TSysCharSet(), pos, MultiByteSafe, CodePage));
        if (!first) Out += kFoldBreak;
        Out += piece;
        first = false;
    }
}

// ---- RFC 2047 encoded words ------------------------------------------------------------------

namespace {

AnsiString WordPrefix(const AnsiString& charset, char encType) {
    return "=?" + LowerCase(charset) + "?" + AnsiString(1, encType) + "?";
}

void AppendWord(AnsiString& out, const AnsiString& prefix, const AnsiString& text) {
    // Separates the words by a fold. RFC 2047 readers drop white space between neighbouring
    // encoded words, so the split adds nothing to the decoded text.
    if (!out.empty()) out += kFoldBreak;
    out += prefix;
    out += text;
    out += "?=";
}

}  // namespace

void HdrEncodeInLine(const AnsiString& Input, const TSysCharSet& Specials, char EncType,
                     AnsiString& Out, bool MultiByteSafe, unsigned CodePage, bool DoFold,
                     int MaxCol, const AnsiString& CharSet) {
    Out.clear();
    if (DoFold && MaxCol < 25) MaxCol = 25;
    // Base64 is then still cut into several words when the text does not fit in 1022 columns.
    if (!DoFold && EncType == 'B') MaxCol = 1022;
    if (CharSet.size() < 2)
        throw Exception("Function 'HdrEncodeInLine', invalid CharSet: " + CharSet);
    if (EncType != 'B' && EncType != 'Q')
        throw Exception("Function 'HdrEncodeInLine', invalid EncType: " + AnsiString(1, EncType));
    const AnsiString prefix = WordPrefix(CharSet, EncType);
    const int len = static_cast<int>(Input.size());
    int pos = 1;
    AnsiString piece;
    if (EncType == 'Q') {
        // An underscore stands for a space in this form and a question mark is part of the word's
        // frame, so both must be escaped when they occur in the text.
        const TSysCharSet toEncode = Specials + " =?_";
        // The 2 is for the closing "?=". "=?utf-8?Q?" has 10 characters, so 76 columns leave 64.
        const int room = MaxCol - static_cast<int>(prefix.size()) - 2;
        while (pos <= len) {
            // Folded words keep to the column even where that leaves less than the 16
            // characters StrEncodeQPEx grants: each word still takes a character.
            if (DoFold)
                QPPiece(Input, room, toEncode, piece, MultiByteSafe, CodePage, pos, true);
            else
                StrEncodeQPEx(Input, room, toEncode, piece, MultiByteSafe, CodePage, false, pos,
                              true);
            // A trailing "=" can only be the soft break of an unfinished piece, since one from the
            // text is written as "=3D". It has no meaning inside an encoded word.
            if (!piece.empty() && piece.back() == '=') piece.pop_back();
            if (piece.empty() && Out.empty()) return;
            AppendWord(Out, prefix, piece);
        }
        return;
    }
    if (MultiByteSafe) {
        const int room = MaxCol - 2 - static_cast<int>(prefix.size()) - 2;
        while (pos <= len) {
            // Each word holds whole characters and is padded on its own, so it can be decoded
            // without its neighbours.
            Base64EncodeEx(Input, room, pos, piece, true, CodePage);
            AppendWord(Out, prefix, piece);
        }
        return;
    }
    // Three bytes at a time; a word closes before a group would pass MaxCol - 2.
    const Byte* p = reinterpret_cast<const Byte*>(Input.data());
    AnsiString word;
    char g[4];
    for (int i = 0; i < len; i += 3) {
        // The 4 is the group to come and the 2 the closing "?=". With a prefix of 10 and MaxCol
        // 76, a word of 56 characters takes one more group, and at 60 it is closed.
        if (!word.empty() && static_cast<int>(prefix.size() + word.size()) + 4 + 2 > MaxCol - 2) {
            AppendWord(Out, prefix, word);
            word.clear();
        }
        EncodeGroup(p + i, len - i < 3 ? len - i : 3, g);
        word.append(g, 4);
    }
    if (!word.empty()) AppendWord(Out, prefix, word);
}

void HdrEncodeInLineEx(const WideString& Input, const TSysCharSet& Specials, char EncType,
                       AnsiString& Out, bool MultiByteSafe, bool DoFold, int MaxCol,
                       unsigned CodePage) {
    // The bytes and the charset name come from the same code page, so the label fits the content.
    HdrEncodeInLine(UnicodeToAnsi(Input, CodePage), Specials, EncType, Out, MultiByteSafe, CodePage,
                    DoFold, MaxCol, CodePageToMimeCharsetString(CodePage));
}

namespace {

constexpr TSysCharSet kQSpecials =
    TSysCharSet::Range(0, 31) + TSysCharSet::Range(127, 255) + SpecialsRFC822 + " =?_";

// Must agree with EncodeQWord: a space costs one character, though it is in kQSpecials, and the
// other members of that set cost three.
int EncodedLength(const AnsiString& bytes, char encType) {
    if (encType == 'B') return static_cast<int>((bytes.size() + 2) / 3 * 4);
    int n = static_cast<int>(bytes.size());
    for (char c : bytes)
        if (c != ' ' && kQSpecials.Has(c)) n += 2;
    return n;
}

AnsiString EncodeQWord(const AnsiString& bytes) {
    AnsiString out;
    for (char c : bytes) {
        // Tested ahead of the set, which contains the space too and would turn it into an escape.
        if (c == ' ')
            out += '_';
        else if (kQSpecials.Has(c))
            AppendEscape(out, static_cast<Byte>(c));
        else
            out += c;
    }
    return out;
}

// Converted bytes of count wide characters, the shift state starting afresh each time.
AnsiString PieceBytes(TNetCsc& csc, const wchar_t* w, int count) {
    csc.ClearFromWcShiftState();
    // The first call only measures and the second converts. The state is cleared before both, so
    // that the second yields the length the first one found.
    int n = csc.FromWc(0, w, count * 2, nullptr, 0);
    if (n <= 0) return AnsiString();
    AnsiString bytes(static_cast<size_t>(n), '\0');
    csc.ClearFromWcShiftState();
    n = csc.FromWc(0, w, count * 2, &bytes[0], n);
    bytes.resize(static_cast<size_t>(n > 0 ? n : 0));
    return bytes;
}

bool IsHigh(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Never ends a piece between the two halves of a surrogate pair.
int WholeChars(const wchar_t* w, int count, int avail) {
    // Reads w[count - 1], so count must be at least 1. If the fifth unit is the first half of a
    // pair, 5 becomes 4; a count of 1 grows to 2 instead, as the piece may not be empty.
    if (count < avail && IsHigh(static_cast<unsigned>(w[count - 1])) &&
        IsLow(static_cast<unsigned>(w[count])))
        return count > 1 ? count - 1 : 2;
    return count;
}

}  // namespace

// Cuts wide text into encoded words, each converted to CodePage separately, and looks for the
// longest run of characters whose encoded form still fits.
void EncodeMbcsInline(unsigned CodePage, const AnsiString& MimeCharset, char EncType,
                      AnsiString& Out, const wchar_t* Text, int Len, bool DoFold, int MaxLen) {
    Out.clear();
    const AnsiString prefix = WordPrefix(MimeCharset, EncType);
    if (!DoFold) MaxLen = 1022;
    // What remains for the text after the prefix, the closing "?=" and a margin of 4: 76 columns
    // and a prefix of 10 leave 60.
    const int room = MaxLen - 4 - static_cast<int>(prefix.size()) - 2;
    TNetCsc csc(CodePage);
    int done = 0;
    while (done < Len) {
        const wchar_t* w = Text + done;
        const int left = Len - done;
        int best = 0;
        AnsiString bestBytes;
        // Tries the whole rest first, which spares the search for short text and for the last
        // word.
        if (left <= room) {
            AnsiString bytes = PieceBytes(csc, w, left);
            if (EncodedLength(bytes, EncType) <= room) {
                best = left;
                bestBytes = bytes;
            }
        }
        if (best == 0) {
            // Searches by halves, as the encoded length grows with the number of characters. With
            // a room of 60 and 200 characters left it tries 30 first, then about 45 or 15. A room
            // below 1 skips the loop.
            int lo = 1, hi = left < room ? left : room;
            while (lo <= hi) {
                const int mid = (lo + hi) / 2;
                const int count = WholeChars(w, mid, left);
                AnsiString bytes = PieceBytes(csc, w, count);
                int enc = EncodedLength(bytes, EncType);
                if (enc > room) {
                    hi = mid - 1;
                    continue;
                }
                best = count;
                bestBytes = bytes;
                // The room is used up exactly, so a longer run cannot fit.
                if (enc == room) break;
                lo = mid + 1;
            }
        }
        // A character that alone passes the room still gets its own word: dropping the
        // rest of the text would lose it silently.
        if (best == 0) {
            best = WholeChars(w, 1, left);
            bestBytes = PieceBytes(csc, w, best);
        }
        AppendWord(Out, prefix, EncType == 'B' ? Base64Encode(bestBytes) : EncodeQWord(bestBytes));
        // At least 1 by now, so the loop always moves on.
        done += best;
    }
}

void EncodeMbcsInline(unsigned CodePage, const AnsiString& MimeCharset, char EncType,
                      AnsiString& Out, const AnsiString& Text, bool DoFold, int MaxLen) {
    // Text is widened with 0 as its code page, not with CodePage, which applies only to the words
    // written.
    WideString w = AnsiToUnicode(Text, 0);
    EncodeMbcsInline(CodePage, MimeCharset, EncType, Out, w.data(), static_cast<int>(w.size()),
                     DoFold, MaxLen);
}
