// Wildcard selection of entry names ('*', '?', lists separated by '|') and the
// case-insensitive name comparison of the name hash list. Matching works on upper-cased
// wide text.
#pragma once

#include "base/SysUtils.h"
#include "engine/ZENamePick.h"

// The one wildcard match of the component and the engine (engine/ZEWild.h), on names and
// specs in the system code page or, with utf8, in UTF-8.
bool FileNameMatch(const AnsiString& specs, const AnsiString& name, bool utf8);
// 0 when equal ignoring case with '/' and '\' the same; else the sign orders a before b.
int NameCompare(const AnsiString& a, const AnsiString& b, bool utf8);
void UpperWide(WideString& text);
// The form in which names are compared: wide, upper-cased, '/' as '\'. Names that compare
// equal have the same key, so the key is also what the hash list hashes.
WideString NameKey(const AnsiString& name, bool utf8);
// Byte for byte, '/' and '\' counted as one: the same entry name.
bool SameExactName(const AnsiString& a, const AnsiString& b);
// The bytes of the system code page that begin a two-byte character, for reading a list
// (ZENamePick.h): the second byte may be a '|'. None in UTF-8.
struct TZBLeadBytes {
    bool Utf8;
    bool operator()(char c) const;
};
// How an entry's name is like a name sought, for the choice of ZENamePick.h.
zname::Likeness NameLikeness(const AnsiString& sought, const AnsiString& name, bool utf8);
