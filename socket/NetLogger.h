// The logging component: each line goes to an event, the debugger output and/or a log file.
#pragma once

#include "base/Classes.h"
#include "base/Streams.h"
#include "base/SyncObjs.h"

UPD_DECLARE_EXCEPTION(ELoggerException, Exception)

enum TLogOption {
    loDestEvent,
    loDestFile,
    loDestOutDebug,
    loAddStamp,
    loWsockErr,
    loWsockInfo,
    loWsockDump,
    loSslErr,
    loSslInfo,
    loSslDump,
    loProtSpecErr,
    loProtSpecInfo,
    loProtSpecDump
};
using TLogOptions = TSet<TLogOption>;
enum TLogFileOption {
    lfoAppend,
    lfoOverwrite
};
using TNetLogEvent = TEvent<TObject*, TLogOption, const AnsiString&>;

class TNetLogger : public TComponent {
    UPD_CLASS(TNetLogger)
public:
    explicit TNetLogger(TComponent* AOwner);
    ~TNetLogger() override;

    void DoDebugLog(TObject* Sender, TLogOption LogOption, const AnsiString& Msg);
    void OpenLogFile();
    void CloseLogFile();
    AnsiString AddTimeStamp();
    void Lock() { FLock.Enter(); }
    void UnLock() { FLock.Leave(); }

    TLogOptions GetLogOptions() const { return FLogOptions; }
    void SetLogOptions(TLogOptions v);
    const AnsiString& GetLogFileName() const { return FLogFileName; }
    void SetLogFileName(const AnsiString& v);
    TLogFileOption GetLogFileOption() const { return FLogFileOption; }
    void SetLogFileOption(TLogFileOption v);
    const TNetLogEvent& GetOnNetLogEvent() const { return FOnNetLogEvent; }
    void SetOnNetLogEvent(const TNetLogEvent& v);
    AnsiString TimeStampFormatString = "hh:nn:ss:zzz";
    AnsiString TimeStampSeparator = " ";

protected:
    void InternalOpenLogFile();
    void InternalCloseLogFile();
    void WriteToLogFile(const AnsiString& S);

private:
    TLogOptions FLogOptions;
    TNetLogEvent FOnNetLogEvent;
    AnsiString FLogFileName;
    TFileStream* FLogFile = nullptr;
    TLogFileOption FLogFileOption = lfoAppend;
    TCriticalSection FLock;
};

// The logger a form names for a published "NetLogger" property: a component of the same form
// (found through the owners), or nil. EConvertError when there is no such logger.
TNetLogger* NetFindLogger(TComponent* From, const TPropValue& V);
template <class C> TPropInfo NetLoggerProp(void (C::*Set)(TNetLogger*)) {
    return props::Custom("NetLogger", [Set](TPersistent* o, const TPropValue& v) {
        C& c = dynamic_cast<C&>(*o);
        (c.*Set)(NetFindLogger(&c, v));
    });
}

// Formats a time as the class library's date-time formatter does (see the source).
AnsiString NetFormatDateTime(const AnsiString& fmt, const SYSTEMTIME& st);
// The local time, formatted so ("hh:nn:ss:zzz": the logger's stamp).
AnsiString NetFormatTime(const AnsiString& fmt);
