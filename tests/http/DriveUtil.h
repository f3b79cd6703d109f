// What the HTTP drivers share: one fact a line on stdout, the key=value options of a job, and
// the jobs file (one job a line, each announced by "JOB n").
#pragma once

#include "base/Classes.h"
#include "base/SysUtils.h"
#include "http/NetHttpProt.h"

#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace drive {

inline void Out(const AnsiString& s) {
    fwrite(s.data(), 1, s.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// The options of the job that runs.
inline std::map<AnsiString, AnsiString>& Options() {
    static std::map<AnsiString, AnsiString> options;
    return options;
}
inline AnsiString Opt(const AnsiString& k, const char* def = "") {
    auto it = Options().find(k);
    return it == Options().end() ? AnsiString(def) : it->second;
}
inline void ParseOpts(const std::vector<AnsiString>& args) {
    Options().clear();
    for (const AnsiString& a : args) {
        const int eq = Pos("=", a);
        if (eq > 0) Options()[Copy(a, 1, eq - 1)] = Copy(a, eq + 1, static_cast<int>(a.size()));
    }
}

// Runs `job` with the words of each line of the file that has at least `minWords`, until one
// returns non-zero; returns that.
inline int ForEachJob(const char* file, size_t minWords,
                      const std::function<int(const std::vector<AnsiString>&)>& job) {
    TStringList* jobs = CreateObj<TStringList>();
    jobs->LoadFromFile(file);
    int rc = 0;
    for (int j = 0; j < jobs->Count() && rc == 0; ++j) {
        std::vector<AnsiString> words;
        AnsiString w;
        for (char c : Trim(jobs->Get(j)) + " ") {
            if (c == ' ') {
                if (!w.empty()) words.push_back(w);
                w.clear();
            } else {
                w += c;
            }
        }
        if (words.empty() || words.size() < minWords) continue;
        Out("JOB " + IntToStr(j + 1));
        rc = job(words);
    }
    FreeObj(jobs);
    return rc;
}

// A request ended from inside: the client's Abort, or the socket's Close, Abort or CloseDelayed.
// False for another word.
inline bool EndBy(THttpCli* cli, const AnsiString& how) {
    if (how == "abort")
        cli->Abort();
    else if (how == "close")
        cli->CtrlSocket()->Close();
    else if (how == "sockabort")
        cli->CtrlSocket()->Abort();
    else if (how == "closedelayed")
        cli->CtrlSocket()->CloseDelayed();
    else
        return false;
    return true;
}

}  // namespace drive
