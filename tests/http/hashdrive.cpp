// hashdrive JOBFILE: the hash and cipher units over files, for test_http_auth.py to compare
// with openssl and md5sum. One result line per job line:
//   md5 FILE          MD5 of the file read whole into memory (MD5Update)
//   md4 FILE          MD4 of the same (MD4Update)
//   filemd5 FILE      FileMD5 (the stream road)
//   list FILE...      FileListMD5
//   des KEY BLOCK e|d one DES block (hexadecimal key and block)
// Results are lower-case hexadecimal.
#include "http/NetDES.h"
#include "http/NetMD4.h"
#include "http/NetMD5.h"

#include <cstdio>

namespace {

AnsiString Hex(const uint8_t* p, size_t n) {
    return LowerCase(MD5DigestToHex(*reinterpret_cast<const TMD5Digest*>(p)).substr(0, 2 * n));
}

AnsiString ReadAll(const AnsiString& name) {
    TFileStream fs(name, fmOpenRead | fmShareDenyNone);
    AnsiString s(static_cast<size_t>(fs.Size()), '\0');
    if (!s.empty()) fs.ReadBuffer(&s[0], static_cast<int32_t>(s.size()));
    return s;
}

void FromHex(const AnsiString& h, uint8_t (&out)[8]) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(StrToInt("$" + h.substr(static_cast<size_t>(2 * i), 2)));
}

AnsiString Run(const std::vector<AnsiString>& w) {
    if (w[0] == "md5") {
        const AnsiString s = ReadAll(w[1]);
        TMD5Context ctx;
        TMD5Digest d;
        MD5Init(ctx);
        MD5Update(ctx, s.data(), static_cast<int32_t>(s.size()));
        MD5Final(d, ctx);
        return Hex(d, 16);
    }
    if (w[0] == "md4") {
        const AnsiString s = ReadAll(w[1]);
        TMD4Context ctx;
        uint8_t d[16];
        MD4Init(ctx);
        MD4Update(ctx, s.data(), static_cast<uint32_t>(s.size()));
        MD4Final(ctx, d);
        return Hex(d, 16);
    }
    if (w[0] == "filemd5") return LowerCase(FileMD5(w[1]));
    if (w[0] == "list") {
        TStringList list;
        for (size_t i = 1; i < w.size(); ++i) list.Add(w[i]);
        return LowerCase(FileListMD5(&list, nullptr, TMD5Progress()));
    }
    if (w[0] == "des") {
        TDesBlock key, in, out;
        FromHex(w[1], key);
        FromHex(w[2], in);
        DES(in, out, key, w[3] == "e");
        uint8_t d[16] = {};
        memcpy(d, out, 8);
        return Hex(d, 8);
    }
    return "unknown " + w[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: hashdrive JOBFILE\n");
        return 2;
    }
    TStringList jobs;
    jobs.LoadFromFile(argv[1]);
    for (int j = 0; j < jobs.Count(); ++j) {
        std::vector<AnsiString> w;
        AnsiString word;
        for (char c : jobs.Get(j) + "\t") {
            if (c == '\t') {
                if (!word.empty()) w.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        if (w.empty()) continue;
        try {
            printf("%s\n", Run(w).c_str());
        } catch (const Exception& e) {
            printf("error %s\n", e.Message().c_str());
        }
    }
    return 0;
}
