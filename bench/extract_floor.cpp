// The floor of extraction under the platform layer: creates the files a manifest lists, with
// their sizes, through CreateFile, WriteFile and CloseHandle alone (folders first), and no zip
// work. bench/extract_bench.py runs it beside the extraction it measures.
//
//   extract_floor MANIFEST TARGET\     MANIFEST: one "size<TAB>relative\name" line per file
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: extract_floor MANIFEST TARGET\\\n");
        return 2;
    }
    FILE* m = std::fopen(argv[1], "rb");
    if (!m) return 2;
    std::vector<std::pair<long long, std::string>> files;
    char line[1024];
    while (std::fgets(line, sizeof line, m)) {
        char* tab = std::strchr(line, '\t');
        if (!tab) continue;
        std::string name = tab + 1;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        files.emplace_back(std::atoll(line), name);
    }
    std::fclose(m);
    const std::string target = argv[2];
    std::set<std::string> made;
    std::vector<char> buf(1 << 20, 'x');
    for (const auto& f : files) {
        for (size_t p = f.second.find('\\'); p != std::string::npos; p = f.second.find('\\', p + 1))
            if (made.insert(f.second.substr(0, p)).second)
                CreateDirectoryA((target + f.second.substr(0, p)).c_str(), nullptr);
        HANDLE h = CreateFileA((target + f.second).c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 1;
        for (long long left = f.first; left > 0;) {
            DWORD n = static_cast<DWORD>(left < (1 << 20) ? left : (1 << 20)), put = 0;
            if (!WriteFile(h, buf.data(), n, &put, nullptr) || put != n) return 1;
            left -= n;
        }
        CloseHandle(h);
    }
    std::printf("FLOOR %zu files\n", files.size());
    return 0;
}
