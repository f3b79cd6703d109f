/*
 * Turns each log message into one text line and delivers it to up to three places: an event
 * handler, the debugger output and a log file. DoDebugLog does this under FLock and opens the file
 * at the first write; a changed file name closes the file, so the next write opens the new one.
 * The Set methods take the same lock, so options don't change in the middle of a message. The
 * stamps come from a date-time formatter here, and a property table and NetFindLogger connect the
 * component to stored forms.
 */
#include "socket/NetLogger.h"

#include <cstdio>

const TClassInfo& TNetLogger::StaticClassInfo() {
    // The two name lists follow the declaration order of TLogFileOption and TLogOption; a new enum
    // value needs its name at the same position.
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
    // The nearest owner wins. A component with the right name but another type does not end the
    // search, which goes on one owner further out.
    for (TComponent* c = From->Owner(); c; c = c->Owner())
        if (auto* l = dynamic_cast<TNetLogger*>(c->FindComponent(V.Str))) return l;
    throw EConvertError(Format("Logger %s not found", V.Str));
}

TNetLogger::~TNetLogger() {
    // Waits for a message that another thread is still writing before the file goes away.
    Lock();
    InternalCloseLogFile();
    UnLock();
}

namespace {

AnsiString LocaleText(LCTYPE type, const char* fallback) {
    char buf[80] = {};
    // The returned count includes the terminating 0, so 1 means an empty text and 0 a failure;
    // both give the fallback.
    return GetLocaleInfoA(LOCALE_USER_DEFAULT, type, buf, sizeof buf) > 1 ? AnsiString(buf)
                                                                          : AnsiString(fallback);
}

// The width is a minimum: Digits(7, 2) gives "07", Digits(123, 1) gives "123".
AnsiString Digits(int v, int width) {
    char buf[16];
    snprintf(buf, sizeof buf, "%0*d", width, v);
    return buf;
}

}  // namespace

// The class library's date-time formatter: y, m, d, h, n, s, z in runs, month and day names,
// "am/pm" and "a/p" (12-hour clock), "/" and ":" as the locale's separators, quoted literals.
// An "m" right after an hour stands for minutes.
AnsiString NetFormatDateTime(const AnsiString& fmt, const SYSTEMTIME& st) {
    const AnsiString dateSep = LocaleText(LOCALE_SDATE, "/");
    const AnsiString timeSep = LocaleText(LOCALE_STIME, ":");
    // Same length as fmt, so one index serves both: letters are matched here, literals are copied
    // from fmt with their case.
    const AnsiString lower = LowerCase(fmt);
    // Searched in advance because the hour often stands before the marker: "h am/pm" at 15:00
    // gives "3 pm".
    const bool twelve =
        lower.find("am/pm") != AnsiString::npos || lower.find("a/p") != AnsiString::npos;
    AnsiString r;
    bool afterHour = false;
    for (size_t i = 0; i < fmt.size();) {
        const char c = lower[i];
        if (c == '\'' || c == '"') {
            // The closing quote must be the same character as the opening one; an unclosed literal
            // runs to the end of the format.
            const size_t close = fmt.find(fmt[i], i + 1);
            const size_t stop = close == AnsiString::npos ? fmt.size() : close;
            r += fmt.substr(i + 1, stop - i - 1);
            i = stop == fmt.size() ? stop : stop + 1;
            continue;
        }
        // Must come before the run switch, which would copy the "a" as text and read the "m" as a
        // month.
        if (lower.compare(i, 5, "am/pm") == 0 || lower.compare(i, 3, "a/p") == 0) {
            const size_t n = lower.compare(i, 5, "am/pm") == 0 ? 5 : 3;
            const bool pm = st.wHour >= 12;
            AnsiString word = n == 5 ? (pm ? "pm" : "am") : (pm ? "p" : "a");
            if (fmt[i] >= 'A' && fmt[i] <= 'Z') word = UpperCase(word);
            r += word;
            i += n;
            continue;
        }
        size_t run = 1;
        while (i + run < fmt.size() && lower[i + run] == c) ++run;
        switch (c) {
        case 'y': r += run <= 2 ? Digits(st.wYear % 100, 2) : Digits(st.wYear, 4); break;
        case 'm':
            // In "hh:mm" the hour sets afterHour and the colon keeps it, so "mm" is minutes; in
            // "yyyy-mm" it is the month.
            if (afterHour && run <= 2) {
                r += Digits(st.wMinute, static_cast<int>(run));
            } else if (run <= 2) {
                r += Digits(st.wMonth, static_cast<int>(run));
            } else {
                const LCTYPE base = run == 3 ? LOCALE_SABBREVMONTHNAME1 : LOCALE_SMONTHNAME1;
                r += LocaleText(base + st.wMonth - 1, "");
            }
            break;
        case 'd':
            if (run <= 2) {
                r += Digits(st.wDay, static_cast<int>(run));
            } else {
                // The platform counts Monday first, the system's day of week Sunday first.
                const LCTYPE base = run == 3 ? LOCALE_SABBREVDAYNAME1 : LOCALE_SDAYNAME1;
                // Sunday is 0 in st: (0 + 6) % 7 = 6, the seventh name counted from Monday.
                r += LocaleText(base + (st.wDayOfWeek + 6) % 7, "");
            }
            break;
        case 'h': {
            int h = st.wHour;
            // Hours 0 and 12 both show as 12, and 13 shows as 1.
            if (twelve) h = h % 12 == 0 ? 12 : h % 12;
            r += Digits(h, run >= 2 ? 2 : 1);
            break;
        }
        case 'n': r += Digits(st.wMinute, run >= 2 ? 2 : 1); break;
        case 's': r += Digits(st.wSecond, run >= 2 ? 2 : 1); break;
        case 'z': r += Digits(st.wMilliseconds, run >= 3 ? 3 : 1); break;
        case '/':
            for (size_t k = 0; k < run; ++k) r += dateSep;
            break;
        case ':':
            for (size_t k = 0; k < run; ++k) r += timeSep;
            break;
        default: r += fmt.substr(i, run); break;
        }
        // Separators keep the flag, other characters clear it. Literals and am/pm markers have
        // left the loop body earlier and don't change it.
        if (c == 'h')
            afterHour = true;
        else if (c != ':' && c != ' ' && c != '/' && c != '.' && c != '-')
            afterHour = false;
        i += run;
    }
    return r;
}

AnsiString NetFormatTime(const AnsiString& fmt) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return NetFormatDateTime(fmt, st);
}

AnsiString TNetLogger::AddTimeStamp() { return NetFormatTime(TimeStampFormatString); }

// LogOption is just handed to the event; whether that kind of message is enabled is not tested
// here. The handler runs while FLock is held, so a slow one holds up other logging threads.
void TNetLogger::DoDebugLog(TObject* Sender, TLogOption LogOption, const AnsiString& Msg) {
    TLockGuard g(FLock);
    if (ComponentState().Contains(csDestroying)) return;
    bool stamp = FLogOptions.Contains(loAddStamp);
    // Built anew for each destination, so the clock is read at each delivery and not at all when
    // no destination is on.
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

// Leaves FLogFile null, which WriteToLogFile takes as the sign to open the file first.
void TNetLogger::InternalCloseLogFile() { FreeAndNil(FLogFile); }

void TNetLogger::InternalOpenLogFile() {
    InternalCloseLogFile();
    if (FLogFileName.empty()) throw ELoggerException("File name empty");
    try {
        // A missing file is created and closed at once, so that the open below can use one mode
        // for new and existing files.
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
    // Applies at each open, not once per run: with lfoOverwrite, closing the file and logging
    // again empties it.
    if (FLogFileOption == lfoAppend)
        FLogFile->Seek(0, soEnd);
    else
        FLogFile->SetSize(0);
}

void TNetLogger::WriteToLogFile(const AnsiString& S) {
    // A failed open throws ELoggerException through DoDebugLog to whoever logged the message.
    if (!FLogFile) InternalOpenLogFile();
    if (!S.empty()) FLogFile->Write(S.data(), static_cast<int32_t>(S.size()));
}

void TNetLogger::SetLogOptions(TLogOptions v) {
    TLockGuard g(FLock);
    FLogOptions = v;
}

void TNetLogger::SetLogFileName(const AnsiString& v) {
    TLockGuard g(FLock);
    // Setting the same name again keeps the open file and its position.
    if (v == FLogFileName) return;
    FLogFileName = v;
    InternalCloseLogFile();
}

void TNetLogger::SetLogFileOption(TLogFileOption v) {
    TLockGuard g(FLock);
    // An open file is left as it is; the new option counts from the next open.
    FLogFileOption = v;
}

void TNetLogger::SetOnNetLogEvent(const TNetLogEvent& v) {
    TLockGuard g(FLock);
    FOnNetLogEvent = v;
}
