#include "socket/NetLogger.h"

const TClassInfo& TNetLogger::StaticClassInfo() {
    static const TClassInfo info{
        "TNetLogger",
        &TComponent::StaticClassInfo(),
        &CreateForReader<TNetLogger>,
        {props::Custom("TimeStampFormatString",
                       [](TPersistent* o, const TPropValue& v) {
                           dynamic_cast<TNetLogger&>(*o).TimeStampFormatString =
                               props::AsString(v, "TimeStampFormatString");
                       }),
         props::Custom("TimeStampSeparator",
                       [](TPersistent* o, const TPropValue& v) {
                           dynamic_cast<TNetLogger&>(*o).TimeStampSeparator =
                               props::AsString(v, "TimeStampSeparator");
                       }),
         props::Enum("LogFileOption", &TNetLogger::SetLogFileOption,
                     TEnumNames{"lfoAppend", "lfoOverwrite"}),
         props::Str("LogFileName", &TNetLogger::SetLogFileName),
         props::Set("LogOptions", &TNetLogger::SetLogOptions,
                    TEnumNames{"loDestEvent", "loDestFile", "loDestOutDebug", "loAddStamp",
                               "loWsockErr", "loWsockInfo", "loWsockDump", "loSslErr", "loSslInfo",
                               "loSslDump", "loProtSpecErr", "loProtSpecInfo", "loProtSpecDump"}),
         props::Event("OnNetLogEvent", &TNetLogger::SetOnNetLogEvent)},
        {},
        {}};
    return info;
}

TNetLogger::TNetLogger(TComponent* AOwner) : TComponent(AOwner) {}

TNetLogger* NetFindLogger(TComponent* From, const TPropValue& V) {
    if (V.K != TPropValue::pvIdent) throw EConvertError("Invalid property value for NetLogger");
    if (SameText(V.Str, "nil")) return nullptr;
    for (TComponent* c = From->Owner(); c; c = c->Owner())
        if (auto* l = dynamic_cast<TNetLogger*>(c->FindComponent(V.Str))) return l;
    throw EConvertError(Format("Logger %s not found", V.Str));
}

TNetLogger::~TNetLogger() {
    Lock();
    InternalCloseLogFile();
    UnLock();
}

AnsiString NetFormatTime(const AnsiString& fmt) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    char sep[8] = ":";
    GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, sep, sizeof sep);
    AnsiString r;
    for (size_t i = 0; i < fmt.size();) {
        auto take = [&](const char* tok) {
            size_t n = strlen(tok);
            if (fmt.compare(i, n, tok) == 0 || LowerCase(fmt.substr(i, n)) == tok) {
                i += n;
                return true;
            }
            return false;
        };
        if (take("zzz"))
            r += Format("%.3d", st.wMilliseconds);
        else if (take("hh"))
            r += Format("%.2d", st.wHour);
        else if (take("nn"))
            r += Format("%.2d", st.wMinute);
        else if (take("ss"))
            r += Format("%.2d", st.wSecond);
        else if (fmt[i] == ':') {
            r += sep;
            ++i;
        } else
            r += fmt[i++];
    }
    return r;
}

AnsiString TNetLogger::AddTimeStamp() { return NetFormatTime(TimeStampFormatString); }

void TNetLogger::DoDebugLog(TObject* Sender, TLogOption LogOption, const AnsiString& Msg) {
    TLockGuard g(FLock);
    if (ComponentState().Contains(csDestroying)) return;
    bool stamp = FLogOptions.Contains(loAddStamp);
    auto line = [&]() { return stamp ? AddTimeStamp() + TimeStampSeparator + Msg : Msg; };
    if (FLogOptions.Contains(loDestEvent) && FOnNetLogEvent)
        FOnNetLogEvent(Sender, LogOption, line());
    if (FLogOptions.Contains(loDestOutDebug)) OutputDebugStringA(line().c_str());
    if (FLogOptions.Contains(loDestFile)) WriteToLogFile(line() + "\r\n");
}

void TNetLogger::OpenLogFile() {
    TLockGuard g(FLock);
    InternalOpenLogFile();
}

void TNetLogger::CloseLogFile() {
    TLockGuard g(FLock);
    InternalCloseLogFile();
}

void TNetLogger::InternalCloseLogFile() { FreeAndNil(FLogFile); }

void TNetLogger::InternalOpenLogFile() {
    InternalCloseLogFile();
    if (FLogFileName.empty()) throw ELoggerException("File name empty");
    try {
        if (!FileExists(FLogFileName)) {
            TFileStream f(FLogFileName, fmCreate);
        }
    } catch (Exception& e) {
        throw ELoggerException(e.Message());
    }
    try {
        FLogFile = new TFileStream(FLogFileName, fmOpenReadWrite | fmShareDenyWrite);
    } catch (Exception& e) {
        throw ELoggerException(e.Message());
    }
    if (FLogFileOption == lfoAppend)
        FLogFile->Seek(0, soEnd);
    else
        FLogFile->SetSize(0);
}

void TNetLogger::WriteToLogFile(const AnsiString& S) {
    if (!FLogFile) InternalOpenLogFile();
    if (!S.empty()) FLogFile->Write(S.data(), static_cast<int32_t>(S.size()));
}

void TNetLogger::SetLogOptions(TLogOptions v) {
    TLockGuard g(FLock);
    FLogOptions = v;
}

void TNetLogger::SetLogFileName(const AnsiString& v) {
    TLockGuard g(FLock);
    if (v == FLogFileName) return;
    FLogFileName = v;
    InternalCloseLogFile();
}

void TNetLogger::SetLogFileOption(TLogFileOption v) {
    TLockGuard g(FLock);
    FLogFileOption = v;
}

void TNetLogger::SetOnNetLogEvent(const TNetLogEvent& v) {
    TLockGuard g(FLock);
    FOnNetLogEvent = v;
}
