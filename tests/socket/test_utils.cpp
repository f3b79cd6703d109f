// String utilities, send buffer and logger.
#include "socket/NetBuffer.h"
#include "socket/NetLibrary.h"
#include "socket/NetLogger.h"
#include "socket/NetUtils.h"
#include "socket/NetWSocket.h"
#include "base/FormReader.h"

#include <gtest/gtest.h>

namespace {
// Appending one char at a time lets the string hold zero bytes and bytes above 0x7F, which a C
// string literal would cut short or turn into awkward escapes.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}
}  // namespace

TEST(NetLibrary, AsciiStringRoutines) {
    EXPECT_EQ(NetTrimA(" \t\r\na b \r\n"), "a b");
    EXPECT_EQ(NetTrimA("   "), "");
    // Bytes above 0x7F are negative in a signed char, so a plain comparison with the blank would
    // strip them; they must stay.
    EXPECT_EQ(NetTrimA("\xE9x\xE9"), "\xE9x\xE9");
    EXPECT_TRUE(NetSameTextA("Content-Length", "content-length"));
    EXPECT_FALSE(NetSameTextA("abc", "xbc"));
    EXPECT_LT(NetCompareTextA("ab", "abc"), 0);
    EXPECT_LT(NetCompareTextA("a", "b"), 0);
    EXPECT_GT(NetCompareTextA("b", "a"), 0);
    // Case is folded before comparing: by raw byte value 'B' (66) would sort before 'a' (97), the
    // reverse of what is expected here.
    EXPECT_LT(NetCompareTextA("a", "B"), 0);
    EXPECT_GT(NetCompareTextA("B", "a"), 0);
    // Only the ASCII letters change; 0xC9 is an upper-case letter in some codepages and still
    // passes through as it is.
    EXPECT_EQ(NetLowerCaseA("AbC\xC9"), "abc\xC9");
    // The first argument is the low half: 1 + (2 << 8) = 0x0201. MakeLong does the same with
    // words, so 7 comes back from the high one.
    EXPECT_EQ(MakeWord(1, 2), 0x0201);
    EXPECT_EQ(HiWord(MakeLong(1, 7)), 7);
}

TEST(NetUtils, BomAndCodepageDetection) {
    // Order matters in the detection: FF FE also begins the UTF-32 mark FF FE 00 00, so the longer
    // mark has to win, and FF FE 41 00 falls back to 1200. A cut mark or none gives 0.
    struct {
        std::string bytes;
        unsigned cp;
    } cases[] = {
        {B({0xEF, 0xBB, 0xBF, 0x41}), 65001},
        {B({0xFF, 0xFE, 0, 0}), 12000},
        {B({0xFF, 0xFE, 0x41, 0}), 1200},
        {B({0xFF}), 0},
        {B({0, 0, 0xFE, 0xFF}), 12001},
        {B({0xFE, 0xFF}), 1201},
        {"ab", 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(NetGetBufferCodepage(c.bytes.data(), (int)c.bytes.size()), c.cp);
    // The reverse lookup from codepage to mark; a codepage that has no mark yields an empty array,
    // not an error.
    EXPECT_EQ(NetGetBomBytes(12001), (TBytes{0, 0, 0xFE, 0xFF}));
    EXPECT_TRUE(NetGetBomBytes(1252).empty());
}

TEST(NetUtils, RawBuffersToUtf16) {
    // Starts at -1 so that the checks below prove the call wrote the count of untranslated bytes.
    int bad = -1;
    std::string u8 = "ab" + B({0xE2, 0x82});  // two bytes of a three-byte sequence
    EXPECT_EQ(NetGetWideCharCount(u8.data(), (int)u8.size(), CP_UTF8, bad), 2);
    EXPECT_EQ(bad, 2);
    try {
        // The last argument picks the policy for leftover bytes: true raises with their count,
        // false returns the part that could be converted.
        NetBufferToUnicode(u8.data(), (int)u8.size(), CP_UTF8, true);
        // FAIL returns from the test function and throws nothing, so the handler below is entered
        // only by an exception from the call.
        FAIL();
    } catch (ENetStringConvertError& e) {
        EXPECT_EQ(e.Message(), "Invalid bytes in source buffer. 2 bytes untranslated");
    }
    EXPECT_EQ(NetBufferToUnicode(u8.data(), (int)u8.size(), CP_UTF8, false), L"ab");
    // Five bytes are two whole UTF-16 units and one odd byte, hence 2 characters and 1 bad byte.
    std::string u16 = B({'a', 0, 'b', 0, 'c'});
    EXPECT_EQ(NetGetWideCharCount(u16.data(), 5, 1200, bad), 2);
    EXPECT_EQ(bad, 1);
    // Little-endian 00 00 01 00 is 0x10000. Less the 0x10000 offset nothing is left, so both
    // surrogates carry their base values, D800 and DC00.
    std::string u32 = B({0, 0, 1, 0});  // U+10000
    EXPECT_EQ(NetBufferToUnicode(u32.data(), 4, 12000, false),
              WideString({wchar_t(0xD800), wchar_t(0xDC00)}));
    // The same character in big-endian order, followed by 'A', so eight bytes become three UTF-16
    // units.
    std::string u32be = B({0, 1, 0, 0, 0, 0, 0, 'A'});
    EXPECT_EQ(NetBufferToUnicode(u32be.data(), 8, 12001, false),
              WideString({wchar_t(0xD800), wchar_t(0xDC00), L'A'}));
}

TEST(NetUtils, GetWideCharsNeverWritesPastTheRoomGiven) {
    // The last element is a sentinel behind the room of 3 passed below; the source holds five
    // characters, so an unbounded copy would overwrite it.
    wchar_t out[4] = {1, 1, 1, 0x7777};
    std::string u16 = B({'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0});
    EXPECT_EQ(NetGetWideChars(u16.data(), 10, 1200, out, 3), 3);
    EXPECT_EQ(out[3], 0x7777);
    // A surrogate pair does not go into a single remaining unit.
    std::string u32 = B({'a', 0, 0, 0, 0, 0, 1, 0});
    // 'a' takes the first unit and leaves one, but U+10000 needs two. The call returns 1 and
    // writes no half pair, so two[1] keeps its zero.
    wchar_t two[3] = {0, 0, 0x7777};
    EXPECT_EQ(NetGetWideChars(u32.data(), 8, 12000, two, 2), 1);
    EXPECT_EQ(two[1], 0);
    EXPECT_EQ(two[2], 0x7777);
}

TEST(NetUtils, CharsetDetect) {
    // 0 is plain ASCII or empty, 1 is valid UTF-8 with multibyte characters, 2 is anything else.
    // C0 80 and E0 80 80 are overlong forms, C3 alone is cut short, F8 is no lead byte and 80 is a
    // stray continuation; F0 90 80 80 is U+10000, the lowest character that needs four bytes.
    struct {
        std::string s;
        int r;
    } cases[] = {
        {"abc", 0},
        {B({0xC3, 0xA9}), 1},
        {B({0xC0, 0x80}), 2},
        {B({0xE0, 0x80, 0x80}), 2},
        {"x" + B({0xC3}), 2},
        {"", 0},
        {B({0xF0, 0x90, 0x80, 0x80}), 1},
        {B({0xF8}), 2},
        {B({0x80}), 2},
    };
    for (auto& c : cases)
        EXPECT_EQ(CharsetDetect(c.s), c.r) << NetBufferToHex(c.s.data(), (int)c.s.size());
}

TEST(NetUtils, NumbersAndHex) {
    EXPECT_EQ(atoi(AnsiString("  42abc")), 42);
    // The minus sign is not parsed: it ends the number before any digit, giving 0. The AnsiString
    // argument matters here, as the C runtime's atoi would return -5.
    EXPECT_EQ(atoi(AnsiString("-5")), 0);
    // The value does not fit in 32 bits, so a result narrowed on the way would show.
    EXPECT_EQ(atoi64(AnsiString("9876543210")), 9876543210LL);
    EXPECT_EQ(atoi(WideString(L" 7")), 7);
    EXPECT_EQ(NetCalcTickDiff(0xFFFFFFF0u, 0x10), 0x1Fu);
    EXPECT_EQ(NetCalcTickDiff(5, 5), 0u);
    EXPECT_EQ(XDigit('a'), 10);
    EXPECT_EQ(XDigit('F'), 15);
    // Leading blanks are skipped and the first non-hex character ends the number, so the 'Z'
    // leaves 0x1A although the count allows four characters.
    EXPECT_EQ(htoin(" 1aZ", 4), 0x1A);
    EXPECT_EQ(htoi2("ff"), 255);
    // The wide forms follow the same rules.
    EXPECT_EQ(XDigit2(L"7f"), 0x7F);
    EXPECT_EQ(XDigit2("7F"), 0x7F);
    EXPECT_EQ(htoi2(L" f"), 15);
    EXPECT_EQ(htoi2(L"1g"), 1);
    const uint8_t bytes[] = {0x0A, 0xFF};
    // The separator goes between bytes only, so none trails the last one, and a zero length gives
    // an empty string.
    EXPECT_EQ(NetBufferToHex(bytes, 2, ':'), "0A:FF");
    EXPECT_EQ(NetBufferToHex(bytes, 0), "");
    EXPECT_STREQ(stpblk(" \t\r\nx"), "x");
}

TEST(NetUtils, StepsAndConversions) {
    // 0x82 is a lead byte in codepage 932, so it and the byte after it are one step.
    const char dbcs[] = {'\x82', '\xA0', 0};
    EXPECT_EQ(NetStrNextChar(dbcs, 932) - dbcs, 2);
    // A lead byte right before the terminator counts as one byte; stepping two would carry the
    // caller past the end of the string.
    const char cut[] = {'\x82', 0};
    EXPECT_EQ(NetStrNextChar(cut, 932) - cut, 1);
    // The two-byte character sits at offsets 1 and 2: stepping forward from 1 lands on 3, and
    // stepping back from 3 lands on 1, not in the middle at 2.
    std::string u8 = "a" + B({0xC3, 0xA9}) + "b";
    EXPECT_EQ(NetCharNextUtf8(u8.c_str() + 1) - u8.c_str(), 3);
    EXPECT_EQ(NetCharPrevUtf8(u8.c_str(), u8.c_str() + 3) - u8.c_str(), 1);
    EXPECT_TRUE(CheckUnicodeToAnsi(L"\x4E2D", 65001));
    EXPECT_FALSE(CheckUnicodeToAnsi(L"\x4E2D", 1252));
    EXPECT_FALSE(CheckUnicodeToAnsi(L"\xFF4C", 1252));  // a best-fit look-alike is no exact form
    // These bytes are not valid UTF-8. With equal source and target codepages they must come back
    // untouched, which a round trip through UTF-16 would not ensure.
    std::string junk = B({0xFF, 0xFE, 0x80});
    EXPECT_EQ(ConvertCodepage(junk, 65001, 65001), junk);
    EXPECT_EQ(ConvertCodepage("caf" + B({0xE9}), 1252, 65001), "caf" + B({0xC3, 0xA9}));
    EXPECT_EQ(Utf8ToStringW("caf" + B({0xC3, 0xA9})), L"caf\xE9");
    EXPECT_EQ(UnicodeToUsAscii(L"a\xE9"), "a?");
    try {
        // Indexes count from 1, so 3 lies beyond the two characters and raises, while 1 steps to
        // 2.
        NetNextCharIndex("ab", 3);
        FAIL();
    } catch (EAssertionFailed&) {}
    EXPECT_EQ(NetNextCharIndex("ab", 1), 2);
}

TEST(NetUtils, WideNameFilesAndStream) {
    WideString dir =
        NetIncludeTrailingPathDelimiterW(AnsiToUnicode(GetTempDir())) + L"net\x00E9test\\sub";
    EXPECT_TRUE(NetForceDirectoriesW(dir));
    EXPECT_TRUE(NetDirExistsW(dir));
    WideString file = dir + L"\\f.txt";
    {
        // The inner scope closes the stream before the file is looked up and opened again.
        TNetFileStreamW s(file, NetFmCreate);
        s.WriteBuffer("hello", 5);
        // The flag writes the UTF-8 mark at the current position, even in mid-stream: 5 bytes of
        // text, 3 of mark and 2 for the e-acute make the 10 read back below.
        StreamWriteString(&s, WideString(L"\xE9"), true, 65001);
    }
    EXPECT_TRUE(NetFileExistsW(file));
    EXPECT_FALSE(NetFileExistsW(dir));
    {
        TNetFileStreamW s(file, 0);
        char buf[16] = {};
        EXPECT_EQ(s.Read(buf, 16), 10);
        EXPECT_EQ(std::string(buf, 10), "hello" + B({0xEF, 0xBB, 0xBF, 0xC3, 0xA9}));
    }
    try {
        TNetFileStreamW s(dir + L"\\missing", 0);
        FAIL();
    } catch (Exception& e) {
        // rfind with position 0 is a prefix test; the remainder of the message is left unchecked.
        EXPECT_EQ(e.Message().rfind("Cannot open file \"", 0), 0u);
    }
    TNetSearchRecW sr;
    // Attribute 0 leaves directories out, so "." and ".." are skipped and the first hit is the
    // file itself.
    EXPECT_EQ(NetFindFirstW(dir + L"\\*", 0, sr), 0);
    EXPECT_EQ(sr.Name, L"f.txt");
    EXPECT_EQ(sr.Size, 10u);
    NetFindCloseW(sr);
    // The 8-bit forms take UTF-8 names: the same directory, its e-acute as two bytes.
    const AnsiString utf8Dir = StringToUtf8(dir);
    ASSERT_EQ(Utf8ToStringW(utf8Dir), dir);
    TNetSearchRecW sr8;
    EXPECT_EQ(NetFindFirstW(utf8Dir + "\\*.txt", 0, sr8), 0);
    EXPECT_EQ(sr8.Name, L"f.txt");
    // An open search holds a handle on the directory, which would stand in the way of removing it
    // below.
    NetFindCloseW(sr8);
    EXPECT_EQ(NetExtractFilePathW(utf8Dir + "\\f.txt"), dir + L"\\");
    EXPECT_EQ(NetExtractFileNameW(AnsiString("c:\\d\\\xC3\xA9.txt")), L"\xE9.txt");
    EXPECT_EQ(NetChangeFileExtW(AnsiString("c:\\\xC3\xA9.a"), AnsiString(".b")), L"c:\\\xE9.b");
    EXPECT_EQ(NetExpandFileNameW(utf8Dir), NetExpandFileNameW(dir));
    // The file goes first, since Windows removes only empty directories.
    EXPECT_TRUE(NetDeleteFileW(file));
    EXPECT_TRUE(NetRemoveDirW(dir));
    // The dot belongs to the directory a.b, so the name c has no extension.
    EXPECT_EQ(NetExtractFileExtW(L"c:\\a.b\\c"), L"");
    EXPECT_EQ(NetExtractNameOnlyW(L"c:\\d\\name.ext"), L"name");
    // For a network path the server and share together take the place of the drive letter.
    EXPECT_EQ(NetExtractFileDriveW(L"\\\\srv\\share\\x"), L"\\\\srv\\share");
    EXPECT_EQ(NetExtractLastDir(AnsiString("c:\\a\\b\\")), "b");
    EXPECT_EQ(NetAnsiCompareFileNameW(L"ABC", L"abc"), 0);
    EXPECT_LT(NetAnsiCompareFileNameW(L"ab", L"abc"), 0);
}

TEST(NetUtils, IntegerList) {
    TNetIntegerList l;
    l.Add(5);
    l.Add(7);
    EXPECT_EQ(l.IndexOf(7), 1);
    EXPECT_EQ(l.IndexOf(9), -1);
    TNetIntegerList c;
    c.Assign(&l);
    EXPECT_EQ(c.Last(), 7);
    // Two items make 1 the last valid index; 2 must raise instead of reading past the list.
    EXPECT_THROW(c.Items(2), EListError);
}

TEST(SendBuffer, ChunksRecycleAndErrors) {
    TNetBufferHandler h(nullptr);
    EXPECT_TRUE(h.IsEmpty());
    int len = -1;
    // An empty buffer returns null and also sets the length to 0, so a caller may rely on either.
    EXPECT_EQ(h.Peek(len), nullptr);
    EXPECT_EQ(len, 0);
    // 3000 bytes fill two chunks of 1460 and put the remaining 80 in a third.
    std::string data(3000, 'q');
    h.Write(data.data(), 3000);
    int chunks = 0;
    for (TNetBuffer* b = h.InUseList().Head; b; b = b->Next) ++chunks;
    EXPECT_EQ(chunks, 3);
    EXPECT_EQ(h.InUseList().Tail->GetBufUsed(), 80);
    h.Peek(len);
    // Peek reports the unread bytes of the first chunk only, so a sender has to loop over Peek and
    // Remove to drain everything.
    EXPECT_EQ(len, 1460);
    void* data0 = nullptr;
    EXPECT_EQ(h.Peek(data0), 1460);
    EXPECT_EQ(data0, h.Peek(len));
    // The chunk's own form: Data stays untouched when nothing is unread.
    TNetBuffer* tail = h.InUseList().Tail;
    void* p = nullptr;
    EXPECT_EQ(tail->Peek(p), 80);
    EXPECT_EQ(TNetBuffer::IncPtr(p, 80), static_cast<char*>(p) + 80);
    TNetBuffer empty(16);
    // The object's own address serves as a marker that shows whether Peek wrote to the pointer.
    void* untouched = &empty;
    EXPECT_EQ(empty.Peek(untouched), 0);
    EXPECT_EQ(untouched, &empty);
    TNetBuffer* first = h.InUseList().Head;
    // 1000 + 460 = 1460 empties the first chunk exactly; it then moves to the free list instead of
    // being deleted.
    h.Remove(1000);
    h.Remove(460);
    EXPECT_EQ(h.FreeList().Head, first);
    // Removing nothing is allowed and does not raise, unlike a negative length or a removal from
    // an empty buffer.
    h.Remove(0);
    try {
        h.Remove(-1);
        FAIL();
    } catch (Exception& e) {
        EXPECT_EQ(e.Message(), "TNetBufferHandler.Remove: Invalid Len -1");
    }
    h.DeleteAllData();
    EXPECT_TRUE(h.IsEmpty());
    try {
        h.Remove(1);
        FAIL();
    } catch (Exception& e) {
        EXPECT_EQ(e.Message(), "TNetBufferHandler.Remove: nothing to remove");
    }
    // The next write must take this chunk from the free list rather than allocate a new one.
    TNetBuffer* reused = h.FreeList().Head;
    h.Write("x", 1);
    EXPECT_EQ(h.InUseList().Head, reused);
}

TEST(Logger, FileLinesAndEvent) {
    AnsiString name = GetTempDir() + "netlogger-test.log";
    // A file left by an earlier run would add its lines to the ones checked here.
    DeleteFile(name);
    TNetLogger* l = CreateComponent<TNetLogger>(nullptr);
    std::vector<std::string> events;
    l->SetOnNetLogEvent(TNetLogEvent(
        [&](TObject* /*s*/, TLogOption /*o*/, const AnsiString& m) { events.push_back(m); }));
    l->SetLogFileName(name);
    l->SetLogOptions({loDestFile, loDestEvent});
    // The options set above name destinations only, yet the line is delivered: DoDebugLog does not
    // filter by message kind. Callers ask CheckLogOptions for that.
    l->DoDebugLog(l, loWsockInfo, "text");
    l->DoDebugLog(l, loWsockInfo, "more");
    // The file is closed so that the next line opens it again, this time under the overwrite
    // option.
    l->CloseLogFile();
    l->SetLogFileOption(lfoOverwrite);
    // Without loDestEvent the third line goes to the file only, which is why the events checked
    // below hold just two entries.
    l->SetLogOptions({loDestFile, loAddStamp});
    l->DoDebugLog(l, loWsockInfo, "stamped");
    l->SetLogFileName("");
    FreeObj(l);
    EXPECT_EQ(events, (std::vector<std::string>{"text", "more"}));
    TMemoryStream m;
    m.LoadFromFile(name);
    std::string content(static_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size()));
    // hh:nn:ss:zzz, a blank, the text, CR LF; the overwrite emptied the file first.
    ASSERT_EQ(content.size(), 12 + 1 + 7 + 2);
    EXPECT_EQ(content.substr(13), "stamped\r\n");
    // The time itself varies from run to run, so only the stamp's length and its first separator
    // are checked.
    EXPECT_EQ(content[2], ':');
    DeleteFile(name);
    TNetLogger* e = CreateComponent<TNetLogger>(nullptr);
    // A file destination with no file name raises at the first line logged, not when the options
    // are set.
    e->SetLogOptions({loDestFile});
    try {
        e->DoDebugLog(e, loWsockErr, "x");
        FAIL();
    } catch (ELoggerException& ex) {
        EXPECT_EQ(ex.Message(), "File name empty");
    }
    FreeObj(e);
}

namespace {

// A form root whose method takes the logger's lines.
class TLogRoot : public TComponent {
    UPD_CLASS(TLogRoot)
public:
    explicit TLogRoot(TComponent* owner) : TComponent(owner) {}
    // Keeps the sender with each text, so the test can tell that the socket, not the logger, is
    // passed as the source.
    std::vector<std::pair<TObject*, std::string>> Lines;
    void LogLine(TObject* Sender, TLogOption, const AnsiString& Msg) {
        Lines.emplace_back(Sender, Msg);
    }
};
// Publishes LogLine under its name, which lets the form text below bind OnNetLogEvent to it. The
// static is built on the first call and shared afterwards.
const TClassInfo& TLogRoot::StaticClassInfo() {
    static const TClassInfo ci{"TLogRoot",
                               &TComponent::StaticClassInfo(),
                               nullptr,
                               {},
                               {props::Method("LogLine", &TLogRoot::LogLine)},
                               {}};
    return ci;
}

}  // namespace

TEST(Logger, StreamedFromAFormWithTheSocketThatUsesIt) {
    NetWSocketInitialize();
    TLogRoot* root = CreateComponent<TLogRoot>(nullptr);
    // Components and the handler are tied together by name while the text is read. The 'hh' format
    // keeps the stamp at two characters, whatever the time.
    ReadComponentFromText(root, R"(object LogRoot: TLogRoot
  object Logger1: TNetLogger
    TimeStampFormatString = 'hh'
    TimeStampSeparator = '|'
    LogOptions = [loDestEvent, loAddStamp, loWsockInfo]
    OnNetLogEvent = LogLine
  end
  object Socket1: TWSocket
    NetLogger = Logger1
  end
end
)");
    auto* logger = dynamic_cast<TNetLogger*>(root->FindComponent("Logger1"));
    auto* ws = dynamic_cast<TWSocket*>(root->FindComponent("Socket1"));
    // A missing component or one of another class gives null here, and the assert stops the test
    // before either pointer is used.
    ASSERT_TRUE(logger && ws);
    EXPECT_EQ(ws->GetNetLogger(), logger);
    EXPECT_TRUE(ws->CheckLogOptions(loWsockInfo));
    EXPECT_FALSE(ws->CheckLogOptions(loWsockDump));
    ws->DebugLog(loWsockInfo, "hello");
    ASSERT_EQ(root->Lines.size(), 1u);
    EXPECT_EQ(root->Lines[0].first, ws);
    // Two digits of the hour, the one-character separator and the five letters of "hello".
    EXPECT_EQ(root->Lines[0].second.size(), 2u + 1 + 5);
    EXPECT_EQ(root->Lines[0].second.substr(2), "|hello");
    // Freeing the logger clears the socket's reference.
    FreeObj(logger);
    EXPECT_EQ(ws->GetNetLogger(), nullptr);
    // The logger is already gone, so the root frees only what it still owns, the socket among it.
    FreeObj(root);

    // A fresh root, because this read fails partway; it still has to be freed by hand after the
    // exception.
    TLogRoot* bad = CreateComponent<TLogRoot>(nullptr);
    try {
        ReadComponentFromText(bad, "object LogRoot: TLogRoot\n  object S: TWSocket\n"
                                   "    NetLogger = Nobody\n  end\nend\n");
        FAIL();
    } catch (Exception& e) {
        EXPECT_NE(e.Message().find("Logger Nobody not found"), AnsiString::npos) << e.Message();
    }
    FreeObj(bad);
}

TEST(NetLibrary, RoutinesWithBodies) {
    EXPECT_EQ(_BoolToStr(true), "-1");
    EXPECT_EQ(_BoolToStr(false, true), "False");
    EXPECT_EQ(_FloatToStr(0.1L), "0.1");
    // The three calls separate the flags: both replace X and x, without rfIgnoreCase the X stays,
    // and with no flags only the first exact match changes.
    EXPECT_EQ(_StringReplace("aXbxc", "x", "-", {rfReplaceAll, rfIgnoreCase}), "a-b-c");
    EXPECT_EQ(_StringReplace("aXbxc", "x", "-", {rfReplaceAll}), "aXb-c");
    EXPECT_EQ(_StringReplace("axbxc", "x", "-", {}), "a-bxc");
    // Only the first three characters count, so the differing fourth ones do not matter.
    EXPECT_EQ(_StrLIComp("ABCd", "abcX", 3), 0);
    EXPECT_LT(_StrComp("ab", "abc"), 0);
    EXPECT_GT(_StrIComp("b", "A"), 0);
    // A writable array, since the string is lowered in place and a literal must not be modified.
    char low[] = "MiXeD";
    EXPECT_STREQ(_StrLower(low), "mixed");

    // Dates: 1899-12-30 is day 0; a DOS stamp of 2024-02-29 13:45:58.
    Word y, m, d;
    _DecodeDate(45351.0, y, m, d);
    // Folds the date into one number, so a single check covers year, month and day: 2024, 2, 29
    // gives 20240229.
    EXPECT_EQ(y * 10000 + m * 100 + d, 20240229);
    _DecodeDate(0.0, y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, 18991230);
    // DOS stamps count years from 1980 and store seconds in steps of two, so the final 29 stands
    // for 58 seconds.
    const int dos = ((2024 - 1980) << 25) | (2 << 21) | (29 << 16) | (13 << 11) | (45 << 5) | 29;
    EXPECT_DOUBLE_EQ(_FileDateToDateTime(dos), 45351.0 + _EncodeTime(13, 45, 58, 0));
    EXPECT_THROW(_EncodeTime(24, 0, 0, 0), EConvertError);
    TFormatSettings dmy;
    dmy.DateSeparator = '.';
    // Order 1 reads the day first; read month first, the 29 below would be no valid month.
    dmy.DateOrder = 1;
    EXPECT_DOUBLE_EQ(_StrToDateTime("29.02.2024 1:45:58 PM", dmy),
                     45351.0 + _EncodeTime(13, 45, 58, 0));
    EXPECT_DOUBLE_EQ(_StrToDateTime("2/29/2024"), 45351.0);  // the test locale is en-US
    EXPECT_EQ(_DateTimeToStr(45351.0 + _EncodeTime(13, 45, 58, 0)), "2/29/2024 1:45:58 PM");
    // In turn: a leap day in a common year, a date without its year, an hour out of range and
    // trailing text that is no time.
    for (const char* bad : {"29.02.2023", "1.2", "1.2.2024 25:00", "1.2.2024 x"})
        EXPECT_THROW(_StrToDateTime(bad, dmy), EConvertError) << bad;

    const AnsiString dir = GetTempDir() + "netlib-find\\";
    ForceDirectories(dir + "sub");
    { TFileStream f(dir + "a.txt", fmCreate); }
    TSearchRec sr;
    ASSERT_EQ(_FindFirst(dir + "*", 0, sr), 0);
    std::vector<std::string> names{sr.Name};
    while (_FindNext(sr) == 0) names.push_back(sr.Name);
    _FindClose(sr);
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});  // directories left out
    EXPECT_NE(_FindFirst(dir + "none*", 0, sr), 0);
    // The file and the subdirectory go before their parent, as RemoveDirectoryA takes only an
    // empty directory.
    DeleteFile(dir + "a.txt");
    RemoveDirectoryA((dir + "sub").c_str());
    RemoveDirectoryA(dir.c_str());
}

TEST(Logger, TimeStampFormatElements) {
    SYSTEMTIME st = {};
    st.wYear = 2024;
    st.wMonth = 2;
    st.wDay = 9;
    // Nothing derives the weekday from the date fields, so it must be set to match for the ddd and
    // dddd cases.
    st.wDayOfWeek = 5;  // a Friday
    st.wHour = 13;
    st.wMinute = 5;
    st.wSecond = 7;
    st.wMilliseconds = 42;
    // The test locale is en-US: "/" and ":" are its own separators.
    const struct {
        const char* fmt;
        const char* want;
    } cases[] = {
        {"hh:nn:ss:zzz", "13:05:07:042"},
        {"h:n:s.z", "13:5:7.42"},
        {"yyyy/mm/dd", "2024/02/09"},
        {"yy-m-d", "24-2-9"},
        {"hh:mm", "13:05"},  // m after an hour: minutes
        {"h:nn am/pm", "1:05 pm"},
        {"h:nn A/P", "1:05 P"},
        {"ddd, d mmm yyyy", "Fri, 9 Feb 2024"},
        {"dddd mmmm", "Friday February"},
        {"'at' hh\"h\"", "at 13h"},
    };
    for (const auto& c : cases) EXPECT_EQ(NetFormatDateTime(c.fmt, st), c.want) << c.fmt;
}
