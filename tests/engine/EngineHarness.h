// Loads the engine library beside the test program and runs commands through it
// with scripted callbacks that record what the engine asked and reported.
#ifndef TESTS_ENGINE_ENGINEHARNESS_H
#define TESTS_ENGINE_ENGINEHARNESS_H

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/ZEContract.h"

namespace zt {

struct EngineDll {
    HMODULE module = nullptr;
    TZE_Exec Exec = nullptr;
    TZE_Abort Abort = nullptr;
    TZE_Version Version = nullptr;
    TZE_PrivVersion PrivVersion = nullptr;
    TZE_Name Name = nullptr;
    TZE_Path Path = nullptr;
    TZE_Banner Banner = nullptr;

    static EngineDll& Get();
    static std::wstring ProgramFolder();
};

// A fresh folder under the system temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::wstring& Path() const { return path_; }  // with a trailing '\'
    std::wstring operator/(const std::wstring& rel) const { return path_ + rel; }

private:
    std::wstring path_;
};

bool WriteFileBytes(const std::wstring& path, const std::string& data);
bool ReadFileBytes(const std::wstring& path, std::string& data);
bool Exists(const std::wstring& path);
// Every file and folder below `root`, as relative names ('\'; folders end in '\').
std::vector<std::wstring> ListTree(const std::wstring& root);
std::wstring W(const std::string& utf8);
std::string U8(const std::wstring& w);

struct LoggedCall {
    int32_t action;
    std::wstring msg, msg2;
    int64_t size, written;
    int32_t arg1, arg2, arg3;
};

// One engine command with its settings, scripted answers and the log of callbacks.
class EngineRun {
public:
    EngineRun();

    // settings (sent when the engine asks)
    std::wstring archive, baseDir, password, rootDir, tempDir;
    std::vector<std::wstring> specs, excludes;
    uint32_t options = ZE_OPT_BASE | ZE_OPT_EXTRACT | ZE_OPT_DIRNAMES | ZE_OPT_OVERWRITE;
    int32_t attempts = 1;
    int32_t nameEncoding = ZE_ENC_AUTO;
    uint32_t codePage = 0;
    TZBStreamOpRec* streamOp = nullptr;  // a stream-to-stream operation

    // Answer for an action before the defaults; return true when it answered.
    std::function<bool(TZBCallbackRec*, int32_t& result)> onCallback;
    // Passwords handed out one per request (result 1); none left: result 2.
    std::vector<std::string> passwordAnswers;
    // Streams for "i:name" specifications.
    std::map<int32_t, std::string> streams;
    // Answer a stream operation before the default; return true when it answered.
    std::function<bool(TZBStreamRec*, int32_t& result)> onStream;

    int32_t Exec();
    TZBCommandRec& Record() { return rec_; }

    std::vector<LoggedCall> calls;
    std::vector<LoggedCall> Calls(int32_t action) const;
    int32_t abortKey = 0;
    bool sawBadCheck = false;

    // Text reply in UTF-8.
    void ReplyText(TZBCallbackRec* cb, const std::wstring& text);

private:
    static int32_t ZE_CALL Main(TZBCallbackRec* cb);
    static int32_t ZE_CALL Stream(TZBStreamRec* sr);
    int32_t Handle(TZBCallbackRec* cb);
    int32_t HandleStream(TZBStreamRec* sr);

    TZBCommandRec rec_;
    std::string reply_;
    size_t passwordIndex_ = 0;
};

}  // namespace zt

#endif
