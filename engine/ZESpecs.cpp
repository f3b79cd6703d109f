/*
 * Breaks command texts into specs, splitting a leading stream number off each item and dropping
 * items that name nothing.
 */
#include "engine/ZESpecs.h"

#include <wctype.h>
#include <stdlib.h>

#include "engine/ZENamePick.h"

namespace ze {

std::vector<Spec> ParseSpecs(const std::vector<std::wstring>& texts) {
    std::vector<Spec> specs;
    for (const std::wstring& t : texts) {
        for (const std::wstring& item : zname::SpecItems(t)) {
            Spec s;
            s.pattern = item;
            // At most nine digits count, so _wtoi stays within int32_t. "12:\a.txt" gives stream
            // 12 and pattern "a.txt"; with ten digits no ':' follows the ninth, so the item stays
            // whole.
            size_t digits = 0;
            while (digits < s.pattern.size() && digits < 9 && iswdigit(s.pattern[digits])) ++digits;
            if (digits > 0 && digits < s.pattern.size() && s.pattern[digits] == L':') {
                s.stream = _wtoi(s.pattern.substr(0, digits).c_str());
                s.pattern.erase(0, digits + 1);
                while (!s.pattern.empty() && (s.pattern[0] == L'\\' || s.pattern[0] == L'/'))
                    s.pattern.erase(0, 1);
            }
            // Separators or blanks alone name nothing, also as the name of a stream.
            if (!zname::NamesNothing(s.pattern)) specs.push_back(s);
        }
    }
    return specs;
}

}  // namespace ze
