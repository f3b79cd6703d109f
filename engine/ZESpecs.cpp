#include "engine/ZESpecs.h"

#include <wctype.h>
#include <stdlib.h>

namespace ze {

std::wstring TrimSpaces(const std::wstring& s) {
    size_t a = s.find_first_not_of(L' '), b = s.find_last_not_of(L' ');
    return a == std::wstring::npos ? std::wstring() : s.substr(a, b - a + 1);
}

std::vector<Spec> ParseSpecs(const std::vector<std::wstring>& texts) {
    std::vector<Spec> specs;
    for (const std::wstring& t : texts) {
        size_t start = 0;
        while (start <= t.size()) {
            size_t bar = t.find(L'|', start);
            if (bar == std::wstring::npos) bar = t.size();
            Spec s;
            s.pattern = TrimSpaces(t.substr(start, bar - start));
            start = bar + 1;
            size_t digits = 0;
            while (digits < s.pattern.size() && digits < 9 && iswdigit(s.pattern[digits])) ++digits;
            if (digits > 0 && digits < s.pattern.size() && s.pattern[digits] == L':') {
                s.stream = _wtoi(s.pattern.substr(0, digits).c_str());
                s.pattern.erase(0, digits + 1);
                while (!s.pattern.empty() && (s.pattern[0] == L'\\' || s.pattern[0] == L'/'))
                    s.pattern.erase(0, 1);
            }
            if (!s.pattern.empty()) specs.push_back(s);
        }
    }
    return specs;
}

}  // namespace ze
