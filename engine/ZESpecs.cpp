#include "engine/ZESpecs.h"

#include <wctype.h>
#include <stdlib.h>

#include "engine/ZENamePick.h"

namespace ze {

std::vector<Spec> ParseSpecs(const std::vector<std::wstring>& texts) {
    std::vector<Spec> specs;
    auto take = [&specs](const std::wstring& item) {
        Spec s;
        s.pattern = item;
        size_t digits = 0;
        while (digits < s.pattern.size() && digits < 9 && iswdigit(s.pattern[digits])) ++digits;
        if (digits > 0 && digits < s.pattern.size() && s.pattern[digits] == L':') {
            s.stream = _wtoi(s.pattern.substr(0, digits).c_str());
            s.pattern.erase(0, digits + 1);
            while (!s.pattern.empty() && (s.pattern[0] == L'\\' || s.pattern[0] == L'/'))
                s.pattern.erase(0, 1);
        }
        // A stream named by separators alone names nothing either.
        if (!s.pattern.empty()) specs.push_back(s);
    };
    for (const std::wstring& t : texts) zname::ReadSpecs(t, take, take);
    return specs;
}

}  // namespace ze
