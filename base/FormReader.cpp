#include "base/FormReader.h"

#include "base/Controls.h"
#include "base/LoadBudget.h"
#include "base/ReadUndo.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace {

// Nesting and size limits: a form text is ours, but a bad one must fail clearly, not exhaust
// the stack or memory.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxValueItems = 100000;

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

// The fixups of the form reads in progress on this thread (a form may be read while another
// is: nested frames), innermost last. Each read owns its list; threads share none.
using TFixup = std::function<void(TComponent*)>;

struct TFixupScope {
    struct TEntry {
        TFixup Fn;
        // Runs once, unless its object went meanwhile (then Fn was dropped).
        void operator()(TComponent* root) {
            TFixup f = std::move(Fn);
            Fn = nullptr;
            if (f) f(root);
        }
    };
    std::vector<TEntry> List;
    // Where the entries of each object are: an object freed before the end of the read (an
    // item of a collection given again) drops its own.
    std::unordered_multimap<const TPersistent*, size_t> Where;
    TFixupScope* Outer;
    TFixupScope();
    ~TFixupScope();
    TFixupScope(const TFixupScope&) = delete;
    TFixupScope& operator=(const TFixupScope&) = delete;
};

// A plain pointer: a thread's end has nothing of the reader's to free.
thread_local TFixupScope* tFixups = nullptr;

TFixupScope::TFixupScope() : Outer(tFixups) { tFixups = this; }
TFixupScope::~TFixupScope() { tFixups = Outer; }

class TFormParser;
// The form reads under way on this thread, innermost first: a nested read that succeeds hands
// what it made to the read around it.
thread_local TFormParser* tParser = nullptr;

class TFormParser {
public:
    TFormParser(TComponent* root, const AnsiString& text) : FRoot(root), S(text) {}

    void Run() {
        SkipBlanks();
        if (S.compare(P, 4, "TPF0") == 0) Fail("Binary form resources are not supported");
        TFixupScope fixups;
        TReadUndo undo;
        FOuter = tParser;
        tParser = this;
        struct TPop {
            TFormParser* Outer;
            ~TPop() { tParser = Outer; }
        } pop{FOuter};
        try {
            ReadObject(FRoot, nullptr, nullptr, 0);
            SkipBlanks();
            if (P < S.size()) Fail("Text after the last 'end'");
            // References to components: every component of the form exists now.
            for (auto& f : fixups.List) f(FRoot);
            // Loaded belongs to the read: one that fails there is put back too.
            LoadedAll();
        } catch (...) {
            for (TComponent* c : FLoaded) c->SetLoading(false);
            std::string failed;
            {
                // Each control aligns once, when all is back and freed, not once for every
                // control taken out of it or put back.
                TAlignHold hold;
                // What the read made lets go of its names first: an existing component takes
                // its old name back from it.
                std::vector<AnsiString> names;
                names.reserve(FCreated.size());
                // (One that an event freed meanwhile has no name to let go.)
                for (const TMade& m : FCreated) {
                    const bool gone = TReadUndo::IsGoneSince(m.C, m.When);
                    names.push_back(gone ? AnsiString() : m.C->Name());
                    if (!gone) m.C->TComponent::SetName(AnsiString());
                }
                // Everything that existed goes back first, while every object is still alive:
                // out of what the read made, into its old place. Only then is what the read
                // made freed, so that freeing it frees nothing else.
                failed = undo.Rollback();
                FreeCreated(names);
            }
            if (!failed.empty()) {
                AnsiString why = "Error reading the form";
                try {
                    throw;
                } catch (const std::exception& e) {
                    why = e.what();
                } catch (...) {}
                throw EReadError(Format("%s; what it changed could not all be put back: %s", why,
                                        AnsiString(failed)));
            }
            throw;
        }
        undo.Commit();
        // The read around this one frees what this one made if it fails.
        if (FOuter)
            FOuter->FCreated.insert(FOuter->FCreated.end(), FCreated.begin(), FCreated.end());
    }

private:
    // Loaded on each, in reading order; each control aligns its children once, after all of
    // them are loaded, not once for each child.
    void LoadedAll() {
        std::vector<TWinControl*> parents;
        for (TComponent* c : FLoaded)
            if (auto* w = dynamic_cast<TWinControl*>(c)) {
                w->DisableAlign();
                parents.push_back(w);
            }
        try {
            for (TComponent* c : FLoaded) c->Loaded();
        } catch (...) {
            for (TWinControl* w : parents) try {
                    w->EnableAlign();
                } catch (...) {}
            throw;
        }
        for (TWinControl* w : parents) w->EnableAlign();
    }

    // A read that fails takes back the components it made (last made first), once what it
    // changed in the others is put back (TReadUndo): by then they hold nothing that existed
    // before the read. The root's fields of the names they had (`names`) name again the
    // component that holds the name now, if any.
    // One the read made may hold another made before it (a control moved into a new parent,
    // an item into a new list), and free it with itself: that one is not freed again. A control
    // it did not make is never freed with one it made: should a step have failed to take it out,
    // it is taken out here, left without a parent.
    void FreeCreated(const std::vector<AnsiString>& names) {
        std::unordered_set<const TComponent*> made;
        for (const TMade& m : FCreated)
            if (!TReadUndo::IsGoneSince(m.C, m.When)) made.insert(m.C);
        for (size_t k = FCreated.size(); k-- > 0;) {
            const TMade& m = FCreated[k];
            TComponent* c = m.C;
            // Freed with one freed before it, or by an event during the read.
            if (TReadUndo::IsGoneSince(c, m.When)) continue;
            try {
                TComponent* root = m.Root;
                const TClassInfo* rootInfo =
                    TReadUndo::IsGoneSince(root, m.When) ? nullptr : root->ClassInfo();
                // One made by a read that an event of the put-back ran lets go of its name now.
                AnsiString name = k < names.size() ? names[k] : c->Name();
                if (k >= names.size()) c->TComponent::SetName(AnsiString());
                if (rootInfo && !name.empty())
                    if (const TFieldInfo* f = rootInfo->FindField(name))
                        f->Assign(root, root->FindComponent(name));
                if (auto* w = dynamic_cast<TWinControl*>(c))
                    for (int i = w->ControlCount(); i-- > 0;)
                        if (i < w->ControlCount() && !made.count(w->Controls(i)))
                            w->Controls(i)->SetParent(nullptr);
                FreeObj(c);
            } catch (...) {}
        }
        FCreated.clear();
    }

    [[noreturn]] void Fail(const AnsiString& msg) {
        throw EReadError(Format("Line %d: %s", FLine, msg));
    }

    void SkipBlanks() {
        while (P < S.size()) {
            char c = S[P];
            if (c == '\n') {
                ++FLine;
                ++P;
            } else if (static_cast<unsigned char>(c) <= ' ') {
                ++P;
            } else if (c == '/' && P + 1 < S.size() && S[P + 1] == '/') {
                while (P < S.size() && S[P] != '\n') ++P;
            } else {
                break;
            }
        }
    }

    bool AtEnd() {
        SkipBlanks();
        return P >= S.size();
    }

    char Peek() {
        SkipBlanks();
        return P < S.size() ? S[P] : '\0';
    }

    void Expect(char c) {
        if (Peek() != c) Fail(Format("'%s' expected", AnsiString(1, c)));
        ++P;
    }

    AnsiString Ident() {
        SkipBlanks();
        if (P >= S.size() || !IsIdentStart(S[P])) Fail("Identifier expected");
        size_t b = P;
        while (P < S.size() && IsIdentChar(S[P])) ++P;
        return S.substr(b, P - b);
    }

    // One object block; `self` is the component the block describes (the root, or one made here).
    // `parent` is the object of the enclosing block (none for the root).
    void ReadObject(TComponent* self, TComponent* parent, TWinControl* enclosing, int depth) {
        if (depth > kMaxDepth) Fail("Objects nested too deeply");
        AnsiString kind = Ident();
        if (!SameText(kind, "object") && !SameText(kind, "inherited") && !SameText(kind, "inline"))
            Fail("'object' expected");
        int line = FLine;
        AnsiString name = Ident(), cls;
        if (Peek() == ':') {
            ++P;
            cls = Ident();
        } else {
            cls = name;
            name.clear();
        }
        if (Peek() == '[') {  // an index of an inherited child: not needed here
            ++P;
            ReadValue();
            Expect(']');
        }
        if (!self) {
            self = CreateChild(kind, name, cls, parent, enclosing, line);
        } else {
            FRoot->SaveStateForRead();
            StartRoot(name);
        }
        auto* asParent = dynamic_cast<TWinControl*>(self);
        while (true) {
            if (AtEnd()) Fail(Format("'end' expected for %s", name.empty() ? cls : name));
            size_t save = P;
            int saveLine = FLine;
            AnsiString word = Ident();
            if (SameText(word, "end")) break;
            if (SameText(word, "object") || SameText(word, "inherited") ||
                SameText(word, "inline")) {
                P = save;
                FLine = saveLine;
                ReadObject(nullptr, self, asParent ? asParent : enclosing, depth + 1);
                continue;
            }
            int propLine = FLine;
            Expect('=');
            if (Peek() == '<') {
                ReadCollection(self, OwnerName(self), word, propLine, depth + 1);
                continue;
            }
            TPropValue v = ReadValue();
            SetProperty(self, OwnerName(self), word, v, propLine);
        }
    }

    static AnsiString OwnerName(TComponent* c) {
        return c->Name().empty() ? AnsiString(c->ClassName()) : c->Name();
    }

    // `< item Prop = value ... end ... >`: the collection property is emptied, then one item is
    // added per `item` block.
    void ReadCollection(TPersistent* obj, const AnsiString& owner, const AnsiString& path, int line,
                        int depth) {
        if (depth > kMaxDepth) Fail("Objects nested too deeply");
        Expect('<');
        auto* coll = dynamic_cast<TCollection*>(ResolveObject(obj, owner, path, line));
        if (!coll) Fail(Format("Property %s is not a collection", path));
        BeforeChange(obj, owner, path, line);
        TReadUndo::Save(coll, [coll] { return coll->SaveItems(); });
        coll->BeginUpdate();
        try {
            coll->Clear();
            while (Peek() != '>') {
                if (AtEnd()) Fail("'>' expected");
                if (!SameText(Ident(), "item")) Fail("'item' expected");
                if (Peek() == '[') {  // an item's index: the order of the text gives it
                    ++P;
                    ReadValue();
                    Expect(']');
                }
                TCollectionItem* item = nullptr;
                try {
                    item = coll->Add();  // charged to the read as it is made
                } catch (const Exception& e) {
                    Fail(e.Message());
                }
                AnsiString itemName = Format("%s.%s[%d]", owner, path, item->Index());
                while (true) {
                    if (AtEnd()) Fail("'end' expected for an item");
                    AnsiString word = Ident();
                    if (SameText(word, "end")) break;
                    int propLine = FLine;
                    Expect('=');
                    if (Peek() == '<') {
                        ReadCollection(item, itemName, word, propLine, depth + 1);
                        continue;
                    }
                    TPropValue v = ReadValue();
                    SetProperty(item, itemName, word, v, propLine);
                }
                if (coll->Count() > int(kMaxValueItems)) Fail("Collection too large");
            }
            ++P;
        } catch (...) {
            coll->EndUpdate();
            throw;
        }
        coll->EndUpdate();
    }

    // The sub-object a dotted path names (the last part included).
    TPersistent* ResolveObject(TPersistent* obj, const AnsiString& owner, const AnsiString& path,
                               int line) {
        size_t start = 0;
        while (true) {
            size_t dot = path.find('.', start);
            AnsiString part =
                path.substr(start, dot == AnsiString::npos ? AnsiString::npos : dot - start);
            const TClassInfo* ci = obj->ClassInfo();
            const TPropInfo* p = ci ? ci->FindProp(part) : nullptr;
            auto fail = [&](const char* why) {
                throw EReadError(Format("Line %d: Error reading %s.%s: Property %s %s", line, owner,
                                        path, part, why));
            };
            if (!p) fail("does not exist");
            if (!p->Object || !(obj = p->Object(obj))) fail("is not an object");
            if (dot == AnsiString::npos) return obj;
            start = dot + 1;
        }
    }

    void StartRoot(const AnsiString& name) {
        FRoot->SetLoading(true);
        FLoaded.push_back(FRoot);
        if (name.empty() || FRoot->Name() == name) return;
        // A second form of the same name under one owner gets "_1", "_2"... as the framework does.
        for (int i = 0;; ++i) {
            try {
                FRoot->SetName(i ? Format("%s_%d", name, i) : name);
                return;
            } catch (const EComponentError&) {
                if (i > 1000) throw;
            }
        }
    }

    TComponent* CreateChild(const AnsiString& kind, const AnsiString& name, const AnsiString& cls,
                            TComponent* parent, TWinControl* enclosing, int line) {
        auto readError = [&](const AnsiString& why) {
            return EReadError(
                Format("Line %d: Error reading %s: %s", line, name.empty() ? cls : name, why));
        };
        TComponent* c = nullptr;
        // Every component the form makes is charged to its read what it takes: its instance,
        // all its constructor makes, its entries in its owner, parent and lists, its name, the
        // read's own records of it. That is measured on the heap as it is made, less what was
        // charged meanwhile (an item's record, a read nested in its making). The least a
        // component of its class took before is charged first, so that a form of many is
        // refused before it passes the budget; the rest once the component is made.
        uint64_t* classCost = nullptr;
        uint64_t left = 0;
        std::optional<THeapMeasure> heap;
        if (!SameText(kind, "object") && !name.empty()) c = FRoot->FindComponent(name);
        if (!c) {
            const TClassInfo* ci = FindClassInfo(cls);
            if (!ci || !ci->Create)
                throw EClassNotFound(Format("Line %d: Class %s not found", line, cls));
            classCost = &ClassCost(ci);
            try {
                TLoadBudget::Charge(std::max(kLoadObjectCost, *classCost));
                left = TLoadBudget::Remaining();
                heap.emplace();
                c = ci->Create(FRoot);
            } catch (const Exception& e) {
                throw readError(e.Message());
            }
            if (!c) Fail(Format("Class %s could not be created", cls));
            TReadUndo::Made(c);
            FCreated.push_back({c, FRoot, TReadUndo::Now()});
        } else {
            c->SaveStateForRead();  // it may be renamed, moved, set
        }
        c->SetLoading(true);
        FLoaded.push_back(c);
        try {
            if (!name.empty()) c->SetName(name);
        } catch (const Exception& e) {
            throw EReadError(Format("Line %d: Error reading %s: %s", line, name, e.Message()));
        }
        if (!name.empty())
            if (const TClassInfo* rootInfo = FRoot->ClassInfo())
                if (const TFieldInfo* f = rootInfo->FindField(name)) f->Assign(FRoot, c);
        if (auto* ctl = dynamic_cast<TControl*>(c)) {
            try {
                if (enclosing) ctl->SetParent(enclosing);
            } catch (const Exception& e) {
                throw readError(e.Message());
            }
        } else if (parent) {
            // A non-visual component joins the object it is nested in (an item its list).
            try {
                c->SetParentComponent(parent);
            } catch (const Exception& e) {
                throw readError(e.Message());
            }
        }
        if (heap) {
            uint64_t meanwhile = left - std::min(left, TLoadBudget::Remaining());
            uint64_t taken = heap->Taken();
            uint64_t own = taken > meanwhile ? taken - meanwhile : 0;
            heap.reset();
            uint64_t charged = std::max(kLoadObjectCost, *classCost);
            *classCost = *classCost ? std::min(*classCost, own) : own;
            if (own > charged) {
                try {
                    TLoadBudget::Charge(own - charged);
                } catch (const Exception& e) {
                    throw readError(e.Message());
                }
            }
        }
        return c;
    }

    // A property of comp (or of what it holds) is about to be set: what was saved of it lazily
    // is copied now, charged to the read.
    void BeforeChange(TPersistent* comp, const AnsiString& owner, const AnsiString& path,
                      int line) {
        auto* c = dynamic_cast<TComponent*>(comp);
        if (!c || !TReadUndo::Active()) return;
        try {
            c->BeforeReadChange();
        } catch (const Exception& e) {
            throw EReadError(
                Format("Line %d: Error reading %s.%s: %s", line, owner, path, e.Message()));
        }
    }

    // What the least component of a class took before in this read (0 when none was made):
    // what the next is charged before it is made, kLoadObjectCost at the least.
    uint64_t& ClassCost(const TClassInfo* ci) { return FClassCosts[ci]; }

    void SetProperty(TPersistent* comp, const AnsiString& owner, const AnsiString& path,
                     const TPropValue& v, int line) {
        auto fail = [&](const AnsiString& why) -> void {
            throw EReadError(Format("Line %d: Error reading %s.%s: %s", line, owner, path, why));
        };
        TPersistent* obj = comp;
        size_t start = 0;
        while (true) {
            size_t dot = path.find('.', start);
            AnsiString part =
                path.substr(start, dot == AnsiString::npos ? AnsiString::npos : dot - start);
            const TClassInfo* ci = obj->ClassInfo();
            const TPropInfo* p = ci ? ci->FindProp(part) : nullptr;
            if (!p) fail(Format("Property %s does not exist", part));
            if (dot != AnsiString::npos) {
                if (!p->Object) fail(Format("Property %s has no sub-properties", part));
                obj = p->Object(obj);
                if (!obj) fail(Format("Property %s is not assigned", part));
                start = dot + 1;
                continue;
            }
            if (p->Bind) {
                if (v.K != TPropValue::pvIdent) fail("Method name expected");
                const TClassInfo* rootInfo = FRoot->ClassInfo();
                const TMethodInfo* m = rootInfo ? rootInfo->FindMethod(v.Str) : nullptr;
                if (!m) fail(Format("Method %s not found in %s", v.Str, FRoot->ClassName()));
                try {
                    p->Bind(obj, FRoot, *m);
                } catch (const Exception& e) {
                    fail(e.Message());
                }
            } else if (p->Set) {
                // Every failure of a setter names the line, also a stream's read error from
                // a binary value.
                if (obj != comp || !SameText(part, "Name")) BeforeChange(comp, owner, path, line);
                try {
                    p->Set(obj, v);
                } catch (const Exception& e) {
                    fail(e.Message());
                }
            } else {
                fail(Format("Property %s cannot be set", part));
            }
            return;
        }
    }

    // Memory the read takes for a value it makes, charged to the read: every value, whatever
    // the property it is for (a property's own copy of it is paid by the value's charge, which
    // stays when the value goes).
    void Take(uint64_t bytes) {
        try {
            TLoadBudget::Charge(bytes);
        } catch (const Exception& e) {
            Fail(e.Message());
        }
    }

    TPropValue ReadValue() {
        Take(sizeof(TPropValue));
        TPropValue v;
        char c = Peek();
        if (c == '\'' || c == '#') {
            v.K = TPropValue::pvString;
            v.Str = ReadString();
            while (Peek() == '+') {
                ++P;
                char n = Peek();
                if (n != '\'' && n != '#') Fail("String expected after '+'");
                v.Str += ReadString();
            }
            Take(v.Str.size());  // no more than the text it was read from
        } else if (c == '-' || c == '+' || c == '$' ||
                   std::isdigit(static_cast<unsigned char>(c))) {
            ReadNumber(v);
        } else if (c == '[') {
            ++P;
            v.K = TPropValue::pvSet;
            while (Peek() != ']') {
                if (AtEnd()) Fail("']' expected");
                AnsiString member = Ident();
                Take(sizeof(AnsiString) + member.size());
                v.Items.push_back(std::move(member));
                if (v.Items.size() > kMaxValueItems) Fail("Set too large");
                if (Peek() == ',')
                    ++P;
                else if (Peek() != ']')
                    Fail("',' or ']' expected");
            }
            ++P;
        } else if (c == '(') {
            ++P;
            v.K = TPropValue::pvList;
            while (Peek() != ')') {
                if (AtEnd()) Fail("')' expected");
                v.List.push_back(ReadValue());
                if (v.List.size() > kMaxValueItems) Fail("List too large");
            }
            ++P;
        } else if (c == '{') {
            ++P;
            v.K = TPropValue::pvBinary;
            // Counted first, then charged, then decoded straight from the text.
            size_t start = P, digits = 0;
            int startLine = FLine;
            for (; Peek() != '}'; ++P, ++digits)
                if (AtEnd()) Fail("'}' expected");
            if (digits % 2) Fail("Bad binary value");
            Take(digits / 2);
            P = start;
            FLine = startLine;
            v.Str.reserve(digits / 2);
            int high = -1;
            while (Peek() != '}') {
                int d = HexDigit(S[P++]);
                if (d < 0) Fail("Bad binary value");
                if (high < 0) {
                    high = d;
                } else {
                    v.Str += static_cast<char>(high * 16 + d);
                    high = -1;
                }
            }
            ++P;
        } else if (c == '<') {
            Fail("A collection is only a property's whole value");
        } else if (IsIdentStart(c)) {
            v.K = TPropValue::pvIdent;
            v.Str = Ident();
            Take(v.Str.size());
        } else {
            Fail("Property value expected");
        }
        return v;
    }

    static int HexDigit(char x) {
        if (x >= '0' && x <= '9') return x - '0';
        if (x >= 'a' && x <= 'f') return x - 'a' + 10;
        if (x >= 'A' && x <= 'F') return x - 'A' + 10;
        return -1;
    }

    // Quoted pieces and #nnn codes written together: 'It''s'#13#10'done'.
    AnsiString ReadString() {
        AnsiString out;
        SkipBlanks();
        while (P < S.size() && (S[P] == '\'' || S[P] == '#')) {
            if (S[P] == '\'') {
                ++P;
                while (true) {
                    if (P >= S.size() || S[P] == '\n' || S[P] == '\r') Fail("Unterminated string");
                    if (S[P] == '\'') {
                        if (P + 1 < S.size() && S[P + 1] == '\'') {
                            out += '\'';
                            P += 2;
                            continue;
                        }
                        ++P;
                        break;
                    }
                    out += S[P++];
                }
            } else {
                ++P;
                unsigned code = 0;
                bool hex = P < S.size() && S[P] == '$';
                if (hex) ++P;
                size_t b = P;
                while (P < S.size() && std::isxdigit(static_cast<unsigned char>(S[P])) &&
                       (hex || std::isdigit(static_cast<unsigned char>(S[P])))) {
                    code = code * (hex ? 16 : 10) +
                           static_cast<unsigned>(
                               std::isdigit(static_cast<unsigned char>(S[P]))
                                   ? S[P] - '0'
                                   : (std::tolower(static_cast<unsigned char>(S[P])) - 'a' + 10));
                    if (code > 0xFFFF) Fail("Character code out of range");
                    ++P;
                }
                if (P == b) Fail("Character code expected");
                if (code < 256)
                    out += static_cast<char>(code);
                else
                    out += WideToAnsi(WideString(1, static_cast<wchar_t>(code)));
            }
        }
        return out;
    }

    void ReadNumber(TPropValue& v) {
        SkipBlanks();
        size_t b = P;
        if (S[P] == '-' || S[P] == '+') ++P;
        if (P < S.size() && S[P] == '$') {
            ++P;
            while (P < S.size() && std::isxdigit(static_cast<unsigned char>(S[P]))) ++P;
        } else {
            while (P < S.size() &&
                   (std::isdigit(static_cast<unsigned char>(S[P])) || S[P] == '.' || S[P] == 'e' ||
                    S[P] == 'E' ||
                    ((S[P] == '-' || S[P] == '+') && (S[P - 1] == 'e' || S[P - 1] == 'E'))))
                ++P;
        }
        AnsiString t = S.substr(b, P - b);
        int64_t i = 0;
        if (TryStrToInt64(t, i)) {
            v.K = TPropValue::pvInt;
            v.Int = i;
            return;
        }
        char* end = nullptr;
        long double f = std::strtold(t.c_str(), &end);
        if (t.empty() || !end || *end) Fail(Format("Invalid number %s", t));
        v.K = TPropValue::pvFloat;
        v.Float = f;
    }

    TComponent* FRoot;
    const AnsiString& S;
    size_t P = 0;
    int FLine = 1;
    std::vector<TComponent*> FLoaded;
    // What the read made, with the root it was read into (a nested read's, once it succeeded).
    struct TMade {
        TComponent* C;
        TComponent* Root;
        uint64_t When;  // made then: an object freed before at its address is another
    };
    std::vector<TMade> FCreated;
    TFormParser* FOuter = nullptr;
    std::unordered_map<const TClassInfo*, uint64_t> FClassCosts;
};

AnsiString ResourceText(const AnsiString& resName, HMODULE module, bool& found) {
    HRSRC r = FindResourceA(module, resName.c_str(), MAKEINTRESOURCEA(10));  // RT_RCDATA
    HGLOBAL g = r ? LoadResource(module, r) : nullptr;
    const char* p = g ? static_cast<const char*>(LockResource(g)) : nullptr;
    found = p != nullptr;
    if (!p) return AnsiString();
    AnsiString s(p, SizeofResource(module, r));
    if (s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
    return s;
}

}  // namespace

void AddReaderFixup(const TPersistent* obj, std::function<void(TComponent* root)> fixup) {
    if (!tFixups) throw EReadError("A component reference is only read with a form");
    tFixups->Where.emplace(obj, tFixups->List.size());
    tFixups->List.push_back({std::move(fixup)});
}

void ReaderObjectGone(const TPersistent* obj) {
    for (TFixupScope* s = tFixups; s; s = s->Outer) {
        auto range = s->Where.equal_range(obj);
        for (auto it = range.first; it != range.second; ++it) s->List[it->second].Fn = nullptr;
        s->Where.erase(range.first, range.second);
    }
}

void ReadComponentFromText(TComponent* root, const AnsiString& text) {
    if (!root) throw EReadError("No component to read into");
    TLoadBudget budget;  // every record of the form shares one
    TFormParser(root, text).Run();
}

bool FindFormResource(const AnsiString& resName, HMODULE module) {
    return FindResourceA(module ? module : GetModuleHandleA(nullptr), resName.c_str(),
                         MAKEINTRESOURCEA(10)) != nullptr;
}

void ReadComponentResource(TComponent* root, const AnsiString& resName, HMODULE module) {
    bool found = false;
    AnsiString text = ResourceText(resName, module ? module : GetModuleHandleA(nullptr), found);
    if (!found) throw EResNotFound(Format(SysConst::SResNotFound, resName));
    ReadComponentFromText(root, text);
}

bool InitInheritedComponent(TComponent* root) {
    AnsiString name = UpperCase(root->ClassName());
    if (!FindFormResource(name)) return false;
    ReadComponentResource(root, name);
    return true;
}
