// The file specs of a command: texts read as lists (ZENamePick.h), with "i:name"
// naming stream i of the component.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ze {

struct Spec {
    std::wstring pattern;
    int32_t stream = -1;  // "i:name" names stream i of the component
    size_t hits = 0;
};

// The specs the texts name, in order; those that name nothing are passed over, so texts that
// all name nothing give none, which the caller must not take for "every entry".
std::vector<Spec> ParseSpecs(const std::vector<std::wstring>& texts);

}  // namespace ze
