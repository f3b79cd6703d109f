// The built-in message table: id and text, ascending by id.
#pragma once

struct TZBMsgText {
    int Id;
    const char* Text;
};

extern const TZBMsgText ZBDefaultTexts[];
extern const int ZBDefaultTextCount;
