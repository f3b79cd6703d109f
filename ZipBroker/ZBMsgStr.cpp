// Message texts: the built-in table, language entries of the "ZEResSTR" resource, the LZ77
// expander they use, and the .RES string-table walk. Every read of an image or a resource
// is bounded by what is really there; nothing here raises.
#include "ZipBroker/ZBMsgStr.h"

#include "ZipBroker/ZBMsgTable.h"

#include <cstring>
#include <memory>

namespace {

// Limits of a language entry's expanded image.
constexpr uint32_t MaxImageSize = 50000;
constexpr int RingSize = 4096;
constexpr int RingStart = 4080;
constexpr WORD RT_STRING_ID = 6;

struct TLangState {
    AnsiString DefaultImage;  // built from the table on first need
    AnsiString CurImage;      // the language chosen last; empty while the default serves
    int CurId = 0;
    AnsiString CurName;
    bool Guard = false;
    TZBLoadStrEvent Hook;
    HMODULE ResModule = nullptr;
};

TLangState& State() {
    static TLangState s;
    return s;
}

// ---- character classes of language names ----
bool IsIdentChar(char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Leading blanks skipped; identifier characters taken (letters upper-cased) up to the first
// other character; a digit first gives "".
AnsiString Normalise(const AnsiString& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    AnsiString r;
    for (; i < text.size() && IsIdentChar(text[i]); ++i) {
        char c = text[i];
        if (r.empty() && c >= '0' && c <= '9') return AnsiString();
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        r += c;
    }
    return r;
}

// ---- little-endian reads inside a byte string ----
uint16_t Word16(const AnsiString& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                                 (static_cast<uint8_t>(s[at + 1]) << 8));
}
uint32_t Long32(const AnsiString& s, size_t at) {
    return Word16(s, at) | (uint32_t(Word16(s, at + 2)) << 16);
}

void PutWord(AnsiString& s, uint16_t w) {
    s += static_cast<char>(w & 0xFF);
    s += static_cast<char>(w >> 8);
}
void PutLong(AnsiString& s, uint32_t v) {
    PutWord(s, static_cast<uint16_t>(v & 0xFFFF));
    PutWord(s, static_cast<uint16_t>(v >> 16));
}

// The held form of an image: the bytes, one spare byte and two bytes 0xFF.
AnsiString HoldImage(AnsiString image) {
    image += '\0';
    image += '\xFF';
    image += '\xFF';
    return image;
}

// One RT_STRING resource per block of 16 ids, as a .RES file lays them out.
AnsiString BuildDefaultImage() {
    AnsiString img;
    // the null resource that opens every .RES file
    PutLong(img, 0);
    PutLong(img, 32);
    PutWord(img, 0xFFFF);
    PutWord(img, 0);
    PutWord(img, 0xFFFF);
    PutWord(img, 0);
    PutLong(img, 0);
    PutWord(img, 0);
    PutWord(img, 0);
    PutLong(img, 0);
    PutLong(img, 0);
    int i = 0;
    while (i < ZBDefaultTextCount) {
        const int block = ZBDefaultTexts[i].Id / 16;
        const char* texts[16] = {};
        for (; i < ZBDefaultTextCount && ZBDefaultTexts[i].Id / 16 == block; ++i)
            texts[ZBDefaultTexts[i].Id % 16] = ZBDefaultTexts[i].Text;
        AnsiString data;
        for (const char* t : texts) {
            WideString w = t ? AnsiToWide(t) : WideString();
            PutWord(data, static_cast<uint16_t>(w.size()));
            for (wchar_t c : w) PutWord(data, static_cast<uint16_t>(c));
        }
        PutLong(img, static_cast<uint32_t>(data.size()));
        PutLong(img, 32);
        PutWord(img, 0xFFFF);
        PutWord(img, RT_STRING_ID);
        PutWord(img, 0xFFFF);
        PutWord(img, static_cast<uint16_t>(block + 1));
        PutLong(img, 0);
        PutWord(img, 0x1030);
        PutWord(img, 0x0409);
        PutLong(img, 0);
        PutLong(img, 0);
        img += data;
        while (img.size() % 4) img += '\0';
    }
    return HoldImage(img);
}

// Skips a type or name field (ordinal or NUL-terminated UTF-16) starting at `at`; returns the
// ordinal (or -1 for a string) and moves `at`; false when the field runs past `end`.
bool ReadIdField(const AnsiString& img, size_t& at, size_t end, int& ordinal) {
    if (at + 2 > end) return false;
    if (Word16(img, at) == 0xFFFF) {
        if (at + 4 > end) return false;
        ordinal = Word16(img, at + 2);
        at += 4;
        return true;
    }
    ordinal = -1;
    while (at + 2 <= end) {
        uint16_t c = Word16(img, at);
        at += 2;
        if (c == 0) return true;
    }
    return false;
}

// Resources of a held image (ignoring the three trailing bytes).
AnsiString FindStringIn(const AnsiString& img, int id) {
    if (id < 0 || img.size() < 3) return AnsiString();
    const size_t end = img.size() - 3;
    const int wantName = id / 16 + 1;
    size_t pos = 0;
    while (end > pos && end - pos > 18) {
        const uint32_t dataSize = Long32(img, pos) & 0xFFFF;
        const uint32_t headSize = Long32(img, pos + 4) & 0xFFFF;
        if (headSize + dataSize < 8 || headSize < 8) return AnsiString();
        const size_t headEnd = pos + headSize;
        const size_t dataEnd = headEnd + dataSize;
        if (dataEnd > end) return AnsiString();
        size_t at = pos + 8;
        int type = 0, name = 0;
        if (ReadIdField(img, at, headEnd, type) && ReadIdField(img, at, headEnd, name) &&
            type == RT_STRING_ID && name == wantName) {
            size_t p = headEnd;
            for (int skip = id % 16; skip > 0; --skip) {
                if (p + 2 > dataEnd) return AnsiString();
                p += 2 + 2 * size_t(Word16(img, p));
            }
            if (p + 2 > dataEnd) return AnsiString();
            const size_t n = Word16(img, p);
            p += 2;
            if (p + 2 * n > dataEnd) return AnsiString();
            WideString w;
            for (size_t k = 0; k < n; ++k) w += static_cast<wchar_t>(Word16(img, p + 2 * k));
            return WideToAnsi(w);
        }
        pos = (dataEnd + 3) & ~size_t(3);
    }
    return AnsiString();
}

// ---- language entries ----
struct TLangHeader {
    uint16_t LangId = 0;
    uint16_t DataLen = 0;
    uint16_t NameLen = 0;
};

bool ReadHeader(TStream* s, TLangHeader& h) {
    uint8_t b[6];
    if (s->Read(b, 6) != 6) return false;
    h.LangId = static_cast<uint16_t>(b[0] | (b[1] << 8));
    h.DataLen = static_cast<uint16_t>(b[2] | (b[3] << 8));
    h.NameLen = static_cast<uint16_t>(b[4] | (b[5] << 8));
    return true;
}

bool ReadName(TStream* s, const TLangHeader& h, AnsiString& name) {
    name.assign(h.NameLen, '\0');
    return h.NameLen == 0 || s->Read(&name[0], h.NameLen) == h.NameLen;
}

// Entry name against the reduced name: identifier characters compared to the upper-cased
// reduced name; a shorter reduced name fails.
bool NameMatches(const AnsiString& entry, const AnsiString& reduced) {
    for (size_t i = 0; i < entry.size(); ++i) {
        if (!IsIdentChar(entry[i])) return true;
        if (i >= reduced.size()) return false;
        char c = entry[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != reduced[i]) return false;
    }
    return true;
}

TResourceStream* OpenLanguageResource() {
    HMODULE mod = State().ResModule ? State().ResModule : GetModuleHandleA(nullptr);
    if (!FindResourceA(mod, "ZEResSTR", MAKEINTRESOURCEA(10))) return nullptr;
    try {
        return new TResourceStream(mod, "ZEResSTR", MAKEINTRESOURCEA(10));
    } catch (const Exception&) {
        return nullptr;
    }
}

// A byte reader with the budget rules of the expander.
class TBudgetReader {
public:
    TBudgetReader(TStream* in, int64_t budget) : FIn(in), FBudget(budget) {}
    bool Byte(uint8_t& b) {
        if (FBudget < 5) return false;
        if (FIn->Read(&b, 1) != 1) {
            FBudget = 0;
            return false;
        }
        --FBudget;
        return true;
    }
    int64_t Budget() const { return FBudget; }

private:
    TStream* FIn;
    int64_t FBudget;
};

}  // namespace

// ---- public --------------------------------------------------------------------------------

void SetLoadStrHook(const TZBLoadStrEvent& hook) { State().Hook = hook; }
const TZBLoadStrEvent& GetLoadStrHook() { return State().Hook; }

int Expand(TStream* out, TStream* in, int64_t inLength) {
    TBudgetReader rd(in, inLength == 0 ? 0x7FFFFFFF : inLength);
    uint8_t sz[4];
    // The size bytes count in the budget: a byte is read only while more than they remain.
    if (rd.Budget() < 4 || in->Read(sz, 4) != 4) return -1;
    const uint32_t declared = sz[0] | (sz[1] << 8) | (sz[2] << 16) | (uint32_t(sz[3]) << 24);
    uint8_t ring[RingSize] = {};
    int w = RingStart;
    uint32_t written = 0;
    uint8_t buf[4096];
    int fill = 0;
    auto emit = [&](uint8_t b) {
        ring[w] = b;
        w = (w + 1) & (RingSize - 1);
        buf[fill++] = b;
        ++written;
        if (fill == static_cast<int>(sizeof buf)) {
            out->WriteBuffer(buf, fill);
            fill = 0;
        }
    };
    bool more = true;
    // At the declared size the stream must end: input left over is refused, not expanded.
    while (more && written < declared) {
        uint8_t flags;
        if (!rd.Byte(flags)) break;
        for (int bit = 0; bit < 8 && more && written < declared; ++bit) {
            if (flags & (1 << bit)) {
                uint8_t b;
                if (!(more = rd.Byte(b))) break;
                emit(b);
            } else {
                uint8_t b1, b2;
                if (!(more = rd.Byte(b1) && rd.Byte(b2))) break;
                int from = b1 | ((b2 & 0xF0) << 4);
                for (int n = (b2 & 0x0F) + 3; n > 0; --n) {
                    emit(ring[from]);
                    from = (from + 1) & (RingSize - 1);
                }
            }
        }
    }
    if (fill) out->WriteBuffer(buf, fill);
    if (rd.Budget() != 4) return -1;
    return written == declared ? 0 : -2;
}

AnsiString LoadZipStr(int id) {
    TLangState& st = State();
    AnsiString text = FindStringIn(st.CurImage, id);
    if (text.empty()) {
        if (st.DefaultImage.empty()) st.DefaultImage = BuildDefaultImage();
        text = FindStringIn(st.DefaultImage, id);
    }
    if (st.Hook.Assigned()) {
        AnsiString answer = text;
        st.Hook(id, answer);
        if (!answer.empty()) text = answer;
    }
    if (text.empty()) text = "Resource missing for " + IntToStr(id);
    return text;
}

namespace ZBMsgStr {

AnsiString FindString(const AnsiString& image, int id) { return FindStringIn(image, id); }

// Positions s at the header of the matching entry; name and id take the entry's values.
bool FindLanguage(TStream* s, AnsiString& name, int& id) {
    const AnsiString reduced = Normalise(name);
    if (!s || (reduced.size() < 2 && id == 0)) return false;
    const int64_t size = s->Size();
    while (s->Position() + 8 < size) {
        const int64_t start = s->Position();
        TLangHeader h;
        AnsiString entryName;
        if (!ReadHeader(s, h) || !ReadName(s, h, entryName)) return false;
        bool found;
        if (id == 0)
            found = NameMatches(entryName, reduced);
        else
            found = h.LangId == id || (id < 0x400 && (h.LangId & 0x3FF) == id);
        if (found) {
            id = h.LangId;
            name = entryName;
            s->SetPosition(start);
            return true;
        }
        if (s->Seek(h.DataLen, soCurrent) > size) return false;
    }
    return false;
}

// The n-th entry (from 1); the walk stops where too few bytes are left for an entry.
bool LanguageEntryAt(TStream* s, int n, AnsiString& name, int& id) {
    if (!s || n < 1) return false;
    const int64_t size = s->Size();
    int k = 0;
    while (s->Position() + 26 < size) {
        TLangHeader h;
        AnsiString entryName;
        if (!ReadHeader(s, h) || !ReadName(s, h, entryName)) return false;
        if (++k == n) {
            name = entryName;
            id = h.LangId;
            return true;
        }
        if (s->Seek(h.DataLen, soCurrent) > size) return false;
    }
    return false;
}

int LoadLanguageEntry(AnsiString& image, TStream* s) {
    image.clear();
    try {
        const int64_t start = s->Position();
        TLangHeader h;
        if (!ReadHeader(s, h)) return 0;
        if (s->Size() - start < 6 + int64_t(h.NameLen) + h.DataLen) return 0;
        s->Seek(h.NameLen, soCurrent);
        TMemoryStream mem;
        if (Expand(&mem, s, h.DataLen) != 0 || mem.Size() >= MaxImageSize) return 0;
        AnsiString bytes(static_cast<size_t>(mem.Size()), '\0');
        mem.SetPosition(0);
        if (!bytes.empty() && mem.Read(&bytes[0], static_cast<int32_t>(bytes.size())) !=
                                  static_cast<int32_t>(bytes.size()))
            return 0;
        image = HoldImage(bytes);
        return h.LangId;
    } catch (const std::exception&) {
        // Every read above is bounded; only running out of memory can end up here.
        image.clear();
        return 0;
    }
}

AnsiString SetLanguage(const AnsiString& text) {
    TLangState& st = State();
    if (text.empty() || st.Guard) return AnsiString();
    // The guard is released on every way out.
    struct TGuard {
        bool& G;
        explicit TGuard(bool& g) : G(g) { G = true; }
        ~TGuard() { G = false; }
    } guard(st.Guard);
    st.CurImage.clear();
    st.CurId = 0;
    st.CurName.clear();
    AnsiString name = Normalise(text);
    int id = 0;
    if (name.size() < 2) {
        int v = 0;
        if (text == "*")
            id = static_cast<int>(GetUserDefaultLCID() & 0xFFFF);
        else if (TryStrToInt(text, v) && v >= 1 && v <= 0xFFFF)
            id = v;
        else
            return AnsiString();
        name.clear();
    }
    std::unique_ptr<TResourceStream> res(OpenLanguageResource());
    AnsiString image;
    if (!res || !FindLanguage(res.get(), name, id)) return AnsiString();
    const int got = LoadLanguageEntry(image, res.get());
    if (got == 0) return AnsiString();
    st.CurImage = image;
    st.CurId = got;
    st.CurName = name;
    return name;
}

AnsiString GetLanguage() { return GetLanguageInfo(0, -1); }

AnsiString GetLanguageInfo(int index, int info) {
    TLangState& st = State();
    AnsiString name = "US";
    int id = 0x0409;
    if (index == 0) {
        if (!st.CurImage.empty()) {
            name = st.CurName;
            id = st.CurId;
        }
    } else if (index > 0) {
        const int want = index % 256;
        name = "><";
        TResourceStream* res = OpenLanguageResource();
        if (res) {
            AnsiString entryName;
            int entryId = 0;
            if (LanguageEntryAt(res, want, entryName, entryId)) {
                name = entryName;
                id = entryId;
            }
            delete res;
        }
    }
    if (name == "><" || info == -1) return name;
    if (info == 0) return "0x" + IntToHex(static_cast<uint32_t>(id), 4);
    char buf[1024] = {};
    LCID lcid = (id < 1 || id == 0x400) ? LOCALE_USER_DEFAULT : static_cast<LCID>(id);
    if (GetLocaleInfoA(lcid, static_cast<LCTYPE>(info), buf, 1023) == 0) return AnsiString();
    return AnsiString(buf);
}

void Finalise() {
    TLangState& st = State();
    st.DefaultImage.clear();
    st.DefaultImage.shrink_to_fit();
    st.CurImage.clear();
    st.CurName.clear();
    st.CurId = 0;
}

void SetResourceModule(HMODULE module) { State().ResModule = module; }

}  // namespace ZBMsgStr
