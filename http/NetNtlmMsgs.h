// The NTLMSSP messages of HTTP authentication: message 1 (negotiate), the fields of message 2
// (challenge) the client uses, and message 3 (authenticate) with the LM and NT responses. The
// messages travel as Base64 text.
#pragma once

#include "base/SysUtils.h"

struct TNTLM_Msg2_Info {
    bool Valid = false;  // false: no usable challenge
    WideString Domain;   // target name, one character per byte
    WideString NetBiosDomain;
    WideString ServerName;
    uint8_t Challenge[8] = {};
};

// Fixed sizes of the messages' headers.
constexpr int NtlmMsg1HeaderSize = 32;
constexpr int NtlmMsg2MinSize = 32;  // up to the end of the challenge
constexpr int NtlmMsg2HeaderSize = 48;
constexpr int NtlmMsg3HeaderSize = 64;

AnsiString NtlmGetMessage1(const AnsiString& Host, const AnsiString& Domain);
// A message that is not NTLMSSP type 2 or is shorter than its challenge gives Valid false and
// a zero challenge; a target name or target information outside the message is not read.
TNTLM_Msg2_Info NtlmGetMessage2(const AnsiString& Base64Text);
AnsiString NtlmGetMessage3(const AnsiString& Domain, const AnsiString& Host, const AnsiString& User,
                           const AnsiString& Password, const uint8_t (&Challenge)[8],
                           unsigned CodePage);

// The 24-byte responses of message 3 (exposed for their published test vectors).
AnsiString NtlmLmResponse(const AnsiString& Password, const uint8_t (&Challenge)[8]);
AnsiString NtlmNtResponse(const AnsiString& Password, const uint8_t (&Challenge)[8],
                          unsigned CodePage);
