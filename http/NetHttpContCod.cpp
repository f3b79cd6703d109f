/*
 * Builds the text that lists the enabled content codings, and the chain of coding objects a body
 * is written through. The registry of coding classes is shared; a handler copies its entries into
 * items of its own, which carry the enabled flag and the quality. Prepare turns a Content-Encoding
 * value into a chain that starts at FInputWriteBuffer and ends in InputWriteBuffer, which serves
 * the output stream and the callback. Complete then finishes the codings in the order the data
 * passes them.
 */
#include "http/NetHttpContCod.h"

#include <cstdio>

namespace {

const char CodingPrefix[] = "THttpContentCoding";

// The class is not owned: its object must outlive its entry in the registry.
struct TCodingEntry {
    const THttpContentCodingClass* CodingClass;
    float Quality;
};

// The registry: registration order; created on first use with the two built-in codings.
std::vector<TCodingEntry>* GCodings = nullptr;

std::vector<TCodingEntry>& Codings() {
    if (!GCodings) {
        GCodings = new std::vector<TCodingEntry>{{&THttpCCodIdentity::Class(), 0.0f},
                                                 {&THttpCCodStar::Class(), 0.0f}};
    }
    return *GCodings;
}

// A later registration of the same name shadows an earlier one.
const THttpContentCodingClass* FindCodingClass(const AnsiString& name) {
    auto& list = Codings();
    for (size_t i = list.size(); i-- > 0;) {
        if (SameText(list[i].CodingClass->GetCoding(), name)) return list[i].CodingClass;
    }
    return nullptr;
}

// Names of a Content-Encoding value: separated by commas and blanks, double quotes group.
std::vector<AnsiString> SplitCodings(const AnsiString& s) {
    std::vector<AnsiString> names;
    AnsiString cur;
    bool quoted = false;
    auto flush = [&] {
        if (!cur.empty()) names.push_back(cur);
        cur.clear();
    };
    for (char c : s) {
        // The quotes themselves are dropped, and separators between them are ordinary characters:
        // "a, b" in quotes is one name. Without quotes a,, b gives two names, as flush skips empty
        // ones.
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && (c == ',' || c == ' ' || c == '\t'))
            flush();
        else
            cur += c;
    }
    flush();
    return names;
}

AnsiString FormatQuality(float q) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", static_cast<double>(q));
    AnsiString s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    // The point stops the loop above, so zeros of the whole part survive: 0.5 goes from "0.500" to
    // "0.5", 1 from "1.000" over "1." to "1", and 0 ends as "0".
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// The two built-in codings supply their names by function: their class names lack CodingPrefix, so
// GetCoding would throw for them.
AnsiString NoCodingName() { return "identity"; }
AnsiString StarCodingName() { return "*"; }

}  // namespace

AnsiString THttpContentCodingClass::GetCoding() const {
    if (CodingName) return CodingName();
    AnsiString name = ClassName;
    if (name.compare(0, sizeof(CodingPrefix) - 1, CodingPrefix) != 0)
        throw EHttpContentCodingException(Format("GetCoding must be overridden in %s", name));
    // sizeof counts the terminating NUL, hence the - 1. A class named THttpContentCodingXyz gets
    // the coding name Xyz.
    return name.substr(sizeof(CodingPrefix) - 1);
}

// A class counts as its own descendant, so unregistering a class removes its own entry as well as
// those derived from it.
bool THttpContentCodingClass::InheritsFrom(const THttpContentCodingClass* other) const {
    for (const THttpContentCodingClass* c = this; c; c = c->Parent)
        if (c == other) return true;
    return false;
}

const THttpContentCodingClass& THttpCCodIdentity::Class() {
    // One static object stands for the class. InheritsFrom compares addresses, so a second object
    // with the same contents would be a different class.
    static const THttpContentCodingClass cls{"THttpCCodIdentity", nullptr, &NoCodingName, nullptr,
                                             [](const TWriteBufferProc& w) -> THttpContentCoding* {
                                                 return CreateObj<THttpCCodIdentity>(w);
                                             }};
    return cls;
}

const THttpContentCodingClass& THttpCCodStar::Class() {
    static const THttpContentCodingClass cls{"THttpCCodStar", nullptr, &StarCodingName, nullptr,
                                             [](const TWriteBufferProc& w) -> THttpContentCoding* {
                                                 return CreateObj<THttpCCodStar>(w);
                                             }};
    return cls;
}

// Unchanged bytes: the coding names no transformation.
void THttpCCodIdentity::WriteBuffer(const void* Buffer, int32_t Count) {
    if (FWriteBuffer) FWriteBuffer(Buffer, Count);
}

THttpContCodHandler::THttpContCodHandler(TStream** OutStream,
                                         const TWriteBufferProc& WriteBufferProc)
    : FOutStream(OutStream), FOutputWriteBuffer(WriteBufferProc) {
    // The items are a snapshot: a coding registered later gets no item in this handler, though
    // Prepare searches the registry itself and can find it.
    for (const TCodingEntry& e : Codings())
        FCodingParams.push_back(CreateObj<THttpContCodItem>(e.CodingClass, e.Quality));
    FInputWriteBuffer = TWriteBufferProc(this, &THttpContCodHandler::InputWriteBuffer);
}

THttpContCodHandler::~THttpContCodHandler() {
    ClearCodingList();
    for (size_t i = FCodingParams.size(); i-- > 0;) FreeObj(FCodingParams[i]);
}

// FInputWriteBuffer may still point into a coding freed here, so a caller that goes on using the
// handler must rebind it, as Prepare does.
void THttpContCodHandler::ClearCodingList() {
    for (size_t i = FCodingList.size(); i-- > 0;) FreeObj(FCodingList[i]);
    FCodingList.clear();
}

AnsiString THttpContCodHandler::GetHeaderText() {
    if (!FEnabled) return AnsiString();
    if (!FRecalcHeader) return FHeaderText;
    // Quality values are written when at least two codings are enabled.
    bool useQ = false;
    if (FUseQuality) {
        useQ = !FCodingParams.empty();
        int enabled = 0;
        for (size_t i = FCodingParams.size(); i-- > 0;) {
            if (!FCodingParams[i]->GetEnabled()) continue;
            ++enabled;
            // Ends up true only from the second enabled item on; with one enabled coding there is
            // nothing to rank. With a at 1 and b at 0.5 the text is "a;q=1, b;q=0.5"; with a alone
            // it is "a".
            useQ = enabled >= 2;
            if (enabled == 2) break;
        }
    }
    FHeaderText.clear();
    for (THttpContCodItem* item : FCodingParams) {
        if (!item->GetEnabled()) continue;
        if (useQ) {
            AnsiString entry = item->GetCoding() + ";q=" + FormatQuality(item->FQuality);
            FHeaderText = FHeaderText.empty() ? entry : FHeaderText + ", " + entry;
        } else if (item->FQuality > 0) {
            // Without a written q a bare name would look acceptable, so a coding of quality 0 is
            // left out.
            FHeaderText =
                FHeaderText.empty() ? item->GetCoding() : FHeaderText + ", " + item->GetCoding();
        }
    }
    FRecalcHeader = false;
    return FHeaderText;
}

bool THttpContCodHandler::Prepare(const AnsiString& ContentEncoding) {
    ClearCodingList();
    FInputWriteBuffer = TWriteBufferProc(this, &THttpContCodHandler::InputWriteBuffer);
    if (!FEnabled || ContentEncoding.empty()) return true;
    bool result = true;
    for (const AnsiString& name : SplitCodings(ContentEncoding)) {
        const THttpContentCodingClass* cls = FindCodingClass(name);
        if (!cls) {
            result = false;
            break;
        }
        // Each new coding writes into the chain built so far and becomes its new entrance. For "a,
        // b", a writes to InputWriteBuffer and b writes to a, so the body passes b first: the
        // coding applied last is undone first.
        THttpContentCoding* coding = cls->Create(FInputWriteBuffer);
        FCodingList.push_back(coding);
        FInputWriteBuffer = TWriteBufferProc(coding, &THttpContentCoding::WriteBuffer);
    }
    // One unknown name drops the whole chain, since a partial one would yield neither the raw nor
    // the decoded body. The handler then passes bytes through unchanged, and the caller learns of
    // it from the false result.
    if (!result) {
        ClearCodingList();
        FInputWriteBuffer = TWriteBufferProc(this, &THttpContCodHandler::InputWriteBuffer);
    }
    return result;
}

void THttpContCodHandler::InputWriteBuffer(const void* Buffer, int32_t Count) {
    if (TStream* s = GetOutputStream()) s->WriteBuffer(Buffer, Count);
    if (FOutputWriteBuffer) FOutputWriteBuffer(Buffer, Count);
}

void THttpContCodHandler::Complete() {
    // From the entrance of the chain to its end: what a coding still writes while completing
    // reaches the next one before that one is completed.
    for (size_t i = FCodingList.size(); i-- > 0;) FCodingList[i]->Complete();
}

THttpContCodItem* THttpContCodHandler::GetCodingItem(const AnsiString& Name) const {
    for (size_t i = FCodingParams.size(); i-- > 0;)
        if (SameText(FCodingParams[i]->GetCoding(), Name)) return FCodingParams[i];
    return nullptr;
}

bool THttpContCodHandler::GetCodingEnabled(const AnsiString& Name) const {
    THttpContCodItem* item = GetCodingItem(Name);
    return item && item->GetEnabled();
}

void THttpContCodHandler::SetCodingEnabled(const AnsiString& Name, bool Value) {
    THttpContCodItem* item = GetCodingItem(Name);
    if (item && item->GetEnabled() != Value) {
        item->FEnabled = Value;
        // Marks the cached header text as out of date; GetHeaderText rebuilds it on its next call
        // while the handler is enabled.
        FRecalcHeader = true;
    }
}

float THttpContCodHandler::GetCodingQuality(const AnsiString& Name) const {
    THttpContCodItem* item = GetCodingItem(Name);
    // -1 tells an unknown name from a known coding whose quality is 0.
    return item ? item->FQuality : -1.0f;
}

void THttpContCodHandler::SetCodingQuality(const AnsiString& Name, float Quality) {
    THttpContCodItem* item = GetCodingItem(Name);
    if (item && item->FQuality != Quality) {
        item->FQuality = Quality;
        FRecalcHeader = true;
    }
}

void THttpContCodHandler::SetUseQuality(bool Value) {
    if (FUseQuality != Value) {
        FUseQuality = Value;
        FRecalcHeader = true;
    }
}

void THttpContCodHandler::RegisterContentCoding(float Quality,
                                                const THttpContentCodingClass* CodingClass) {
    Codings().push_back({CodingClass, Quality});
}

void THttpContCodHandler::UnregisterAuthenticateClass(const THttpContentCodingClass* CodingClass) {
    if (!GCodings) return;
    // Walks backwards, so erasing an entry does not shift those still to be visited.
    for (size_t i = GCodings->size(); i-- > 0;)
        if ((*GCodings)[i].CodingClass->InheritsFrom(CodingClass))
            GCodings->erase(GCodings->begin() + static_cast<long>(i));
}

void NetHttpContCodFinalize() {
    delete GCodings;
    // Nulled so that a later call of Codings() builds a new registry, which holds only the two
    // built-in codings.
    GCodings = nullptr;
}
