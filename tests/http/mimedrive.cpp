// Driver of test_mime_peers.py: runs MIME, charset and converter calls on the requests of
// a file and writes one answer line per request, so that Python's own codecs can judge them.
//
//   mimedrive.exe REQUESTS ANSWERS
//
// A request is a line of space-separated words; byte strings travel as hexadecimal ("-"
// for empty). An answer is the result (hexadecimal where it is bytes), or "EXC <text>".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "http/NetCharsetUtils.h"
#include "http/NetCsc.h"
#include "http/NetMimeUtils.h"

namespace {

AnsiString Hex(const void* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    AnsiString s;
    const Byte* b = static_cast<const Byte*>(p);
    for (size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s.empty() ? "-" : s;
}
AnsiString Hex(const AnsiString& s) { return Hex(s.data(), s.size()); }
AnsiString Hex(const WideString& s) { return Hex(s.data(), s.size() * 2); }

AnsiString Unhex(const std::string& h) {
    AnsiString s;
    if (h == "-") return s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

WideString UnhexWide(const std::string& h) {
    AnsiString b = Unhex(h);
    WideString w(b.size() / 2, L'\0');
    std::memcpy(&w[0], b.data(), w.size() * 2);
    return w;
}

// Every cut of the text: count, incomplete tail and the decoded prefix.
AnsiString Cuts(unsigned cp, const AnsiString& text) {
    AnsiString out;
    for (size_t k = 0; k <= text.size(); ++k) {
        TNetCsc csc(cp);
        int tail = 0;
        int count = NetCscGetWideCharCount(&csc, text.data(), static_cast<int>(k), tail);
        WideString w;
        int failed = 0;
        TNetCsc csc2(cp);
        NetCscBufferToUnicodeString(&csc2, text.data(), static_cast<int>(k), w, failed);
        if (!out.empty()) out += ',';
        out += IntToStr(count) + ":" + IntToStr(tail) + ":" + Hex(w);
    }
    return out;
}

// Every cut of the text as one buffer: the decoded prefix and the failed byte count.
AnsiString BufferCuts(unsigned cp, const AnsiString& text) {
    AnsiString out;
    for (size_t k = 0; k <= text.size(); ++k) {
        TNetCsc csc(cp);
        WideString w;
        int failed = -1;
        NetCscBufferToUnicodeString(&csc, text.data(), static_cast<int>(k), w, failed);
        if (!out.empty()) out += ',';
        out += Hex(w) + ":" + IntToStr(failed);
    }
    return out;
}

// The text in parts through one converter, as a reader of a stream would: each buffer is
// the failed tail of the one before and the next part. Per part "count:tail:text:failed"
// (the count query first, then NetCscBufferToUnicodeString), or with `chars` "text:tail"
// (the count query, then NetCscGetWideChars over the whole code points).
AnsiString Parts(unsigned cp, const std::vector<AnsiString>& parts, bool chars) {
    TNetCsc csc(cp);
    AnsiString out, carry;
    for (const AnsiString& part : parts) {
        const AnsiString buf = carry + part;
        const int size = static_cast<int>(buf.size());
        int tail = 0;
        const int count = NetCscGetWideCharCount(&csc, buf.data(), size, tail);
        if (!out.empty()) out += ',';
        if (chars) {
            // Called also for a count of 0: escapes alone still set up what follows.
            WideString w(static_cast<size_t>(count > 0 ? count : 1), L'\0');
            const int n = NetCscGetWideChars(&csc, buf.data(), size - tail, &w[0], count);
            w.resize(static_cast<size_t>(n > 0 ? n : 0));
            out += Hex(w) + ":" + IntToStr(tail);
            carry = buf.substr(static_cast<size_t>(size - tail));
            continue;
        }
        WideString w;
        int failed = 0;
        NetCscBufferToUnicodeString(&csc, buf.data(), size, w, failed);
        out += IntToStr(count) + ":" + IntToStr(tail) + ":" + Hex(w) + ":" + IntToStr(failed);
        carry = buf.substr(static_cast<size_t>(size - failed));
    }
    return out;
}

// Sizes of successive code points from the start: "size" values until one is below 1.
AnsiString Steps(unsigned cp, const AnsiString& text, unsigned flags) {
    TNetCsc csc(cp);
    AnsiString out;
    int i = 0;
    while (i < static_cast<int>(text.size())) {
        int r = csc.GetNextCodePointSize(text.data() + i, static_cast<int>(text.size()) - i, flags);
        if (!out.empty()) out += ',';
        out += IntToStr(r);
        if (r < 1) break;
        i += r;
    }
    return out.empty() ? "-" : out;
}

AnsiString Run(std::istringstream& in) {
    std::string op;
    in >> op;
    auto word = [&]() {
        std::string w;
        in >> w;
        return w;
    };
    auto num = [&]() { return std::stoi(word()); };
    if (op == "b64enc") return Hex(Base64Encode(Unhex(word())));
    if (op == "b64dec") return Hex(Base64Decode(Unhex(word())));
    if (op == "qpenc") return Hex(EncodeQuotedPrintable(Unhex(word())));
    if (op == "qpdec") return Hex(DecodeQuotedPrintable(Unhex(word())));
    if (op == "qpsplit") return Hex(SplitQuotedPrintableString(Unhex(word())));
    if (op == "strencqp") {
        int maxCol = num();
        AnsiString out;
        StrEncodeQP(Unhex(word()), maxCol, TSysCharSet(), out);
        return Hex(out);
    }
    if (op == "hdr") {  // type cp fold maxcol mbsafe charset text
        char type = word()[0];
        unsigned cp = static_cast<unsigned>(num());
        bool fold = num() != 0;
        int maxCol = num();
        bool mbsafe = num() != 0;
        AnsiString charset = word();
        AnsiString out;
        HdrEncodeInLine(Unhex(word()), TSysCharSet(), type, out, mbsafe, cp, fold, maxCol, charset);
        return Hex(out);
    }
    if (op == "mbcs") {  // type cp fold maxlen charset utf16le
        char type = word()[0];
        unsigned cp = static_cast<unsigned>(num());
        bool fold = num() != 0;
        int maxLen = num();
        AnsiString charset = word();
        WideString w = UnhexWide(word());
        AnsiString out;
        EncodeMbcsInline(cp, charset, type, out, w.data(), static_cast<int>(w.size()), fold,
                         maxLen);
        return Hex(out);
    }
    if (op == "fold") {
        TStringList lines;
        FoldHdrLine(&lines, Unhex(word()));
        AnsiString out;
        for (int i = 0; i < lines.Count(); ++i) out += (i ? "\r\n" : "") + lines.Get(i);
        return Hex(out);
    }
    if (op == "unfold") return Hex(UnFoldHdrLine(Unhex(word())));
    if (op == "file") {  // kind path: the producer's pieces joined by CR LF
        std::string kind = word();
        TStream* s = InitFileEncBase64(Unhex(word()), fmOpenRead | fmShareDenyWrite);
        AnsiString out, piece;
        bool more = true;
        int n = 0;
        while (more) {
            if (kind == "b64")
                DoFileEncBase64(s, more, piece);
            else if (kind == "qp")
                DoFileEncQuotedPrintable(s, more, piece);
            else if (kind == "text")
                DoTextFileReadNoEncoding(s, more, piece);
            else
                DoFileLoadNoEncoding(s, more, piece);
            if (kind == "raw")
                out += piece;
            else if (!piece.empty() || more)
                out += (n++ ? "\r\n" : "") + piece;
        }
        EndFileEncBase64(s);
        return Hex(out);
    }
    if (op == "cuts") {
        unsigned cp = static_cast<unsigned>(num());
        return Cuts(cp, Unhex(word()));
    }
    if (op == "bufcuts") {
        unsigned cp = static_cast<unsigned>(num());
        return BufferCuts(cp, Unhex(word()));
    }
    if (op == "parts" || op == "charparts") {  // cp bytes... (one word per part)
        unsigned cp = static_cast<unsigned>(num());
        std::vector<AnsiString> parts;
        for (std::string w; in >> w;) parts.push_back(Unhex(w));
        return Parts(cp, parts, op == "charparts");
    }
    if (op == "steps") {
        unsigned cp = static_cast<unsigned>(num());
        unsigned flags = static_cast<unsigned>(num());
        return Steps(cp, Unhex(word()), flags);
    }
    if (op == "towc") {  // cp flags bytes -> UTF-16 or "ERR <code>"
        TNetCsc csc(static_cast<unsigned>(num()));
        DWORD flags = static_cast<DWORD>(num());
        AnsiString b = Unhex(word());
        int n = csc.ToWc(flags, b.data(), static_cast<int>(b.size()), nullptr, 0);
        if (n <= 0) return "ERR " + IntToStr(GetLastError());
        WideString w(static_cast<size_t>(n / 2), L'\0');
        n = csc.ToWc(flags, b.data(), static_cast<int>(b.size()), &w[0], n);
        if (n <= 0) return "ERR " + IntToStr(GetLastError());
        return Hex(w);
    }
    if (op == "fromwc") {  // cp flags utf16le -> bytes or "ERR <code>"
        TNetCsc csc(static_cast<unsigned>(num()));
        DWORD flags = static_cast<DWORD>(num());
        WideString w = UnhexWide(word());
        int n = csc.FromWc(flags, w.data(), static_cast<int>(w.size() * 2), nullptr, 0);
        if (n <= 0) return "ERR " + IntToStr(GetLastError());
        AnsiString b(static_cast<size_t>(n), '\0');
        n = csc.FromWc(flags, w.data(), static_cast<int>(w.size() * 2), &b[0], n);
        if (n <= 0) return "ERR " + IntToStr(GetLastError());
        return Hex(b);
    }
    if (op == "cpinfo") {  // what the platform and the converter say of a code page
        unsigned cp = static_cast<unsigned>(num());
        CPINFO info;
        AnsiString s = IntToStr(IsValidCodePage(cp) ? 1 : 0) + " " +
                       IntToStr(GetCPInfo(cp, &info) ? 1 : 0) + " ";
        try {
            TNetCsc csc(cp);
            s += IntToStr(csc.GetCharSetType()) + " " + IntToStr(csc.UsesMLang() ? 1 : 0);
        } catch (const Exception& e) {
            s += "EXC " + AnsiString(e.what());
        }
        return s;
    }
    if (op == "bom") {  // cp bytes -> mark length, code page afterwards, with and without detection
        TNetCsc csc(static_cast<unsigned>(num()));
        AnsiString b = Unhex(word());
        const int plain = csc.GetBufferEncoding(b.data(), static_cast<int>(b.size()), false);
        const int found = csc.GetBufferEncoding(b.data(), static_cast<int>(b.size()), true);
        return IntToStr(plain) + " " + IntToStr(found) + " " + IntToStr(csc.GetCodePage());
    }
    if (op == "acp") return IntToStr(GetACP());
    if (op == "charset") {  // name -> found cp, Ex found cp
        AnsiString name = Unhex(word());
        LongWord cp = 0, cpEx = 0;
        bool ok = MimeCharsetToCodePage(name, cp);
        bool okEx = MimeCharsetToCodePageEx(name, cpEx);
        return IntToStr(ok) + " " + IntToStr(cp) + " " + IntToStr(okEx) + " " + IntToStr(cpEx);
    }
    return "EXC unknown request " + op;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mimedrive REQUESTS ANSWERS\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ofstream out(argv[2], std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        AnsiString answer;
        try {
            answer = Run(words);
        } catch (const std::exception& e) {
            answer = "EXC " + AnsiString(e.what());
        }
        out << answer << "\n";
    }
    return 0;
}
