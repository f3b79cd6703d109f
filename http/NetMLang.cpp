/*
 * Forwards four character-set conversion calls to mlang.dll, which is loaded when first needed
 * instead of being linked. Each wrapper calls Load_MLang, checks its own function pointer and then
 * passes its arguments on unchanged. The library handle and the pointers are shared by the whole
 * process and are not released here.
 */
#include "http/NetMLang.h"

#include "base/ProcAddress.h"

namespace {

using TConvertINetString = HRESULT(WINAPI*)(LPDWORD, DWORD, DWORD, LPCSTR, LPINT, LPSTR, LPINT);
using TConvertINetMultiByteToUnicode = HRESULT(WINAPI*)(LPDWORD, DWORD, LPCSTR, LPINT, LPWSTR,
                                                        LPINT);
using TConvertINetUnicodeToMultiByte = HRESULT(WINAPI*)(LPDWORD, DWORD, LPCWSTR, LPINT, LPSTR,
                                                        LPINT);
using TIsConvertINetStringAvailable = HRESULT(WINAPI*)(DWORD, DWORD);

// Stored without a lock: loading twice is harmless and the library stays loaded.
HMODULE GMLang = nullptr;
// Each pointer can stay null on its own after a successful load, which is why the wrappers test
// theirs separately.
TConvertINetString f_ConvertINetString = nullptr;
TConvertINetMultiByteToUnicode f_ConvertINetMultiByteToUnicode = nullptr;
TConvertINetUnicodeToMultiByte f_ConvertINetUnicodeToMultiByte = nullptr;
TIsConvertINetStringAvailable f_IsConvertINetStringAvailable = nullptr;

}  // namespace

// True means that the library is loaded, not that the four entry points were found.
bool Load_MLang() {
    if (GMLang) return true;
    HMODULE h = LoadLibraryA("mlang.dll");
    // A failure is not remembered, so the next call tries to load again.
    if (!h) return false;
    f_ConvertINetString = ProcAddressAs<TConvertINetString>(h, "ConvertINetString");
    f_ConvertINetMultiByteToUnicode =
        ProcAddressAs<TConvertINetMultiByteToUnicode>(h, "ConvertINetMultiByteToUnicode");
    f_ConvertINetUnicodeToMultiByte =
        ProcAddressAs<TConvertINetUnicodeToMultiByte>(h, "ConvertINetUnicodeToMultiByte");
    f_IsConvertINetStringAvailable =
        ProcAddressAs<TIsConvertINetStringAvailable>(h, "IsConvertINetStringAvailable");
    // Set after the lookups, because a non-null handle makes later calls skip them.
    GMLang = h;
    return true;
}

HRESULT ConvertINetString(LPDWORD lpdwMode, DWORD dwSrcEncoding, DWORD dwDstEncoding,
                          LPCSTR lpSrcStr, LPINT lpnSrcSize, LPSTR lpDstStr, LPINT lpnDstSize) {
    // The load has to come first in this test, as it is what fills the pointer. On E_NOTIMPL the
    // caller's buffers and counts have not been touched.
    if (!Load_MLang() || !f_ConvertINetString) return E_NOTIMPL;
    return f_ConvertINetString(lpdwMode, dwSrcEncoding, dwDstEncoding, lpSrcStr, lpnSrcSize,
                               lpDstStr, lpnDstSize);
}

HRESULT ConvertINetMultiByteToUnicode(LPDWORD lpdwMode, DWORD dwEncoding, LPCSTR lpSrcStr,
                                      LPINT lpnMultiCharCount, LPWSTR lpDstStr,
                                      LPINT lpnWideCharCount) {
    // The mode pointer goes straight through, so any conversion state kept in it belongs to the
    // caller.
    if (!Load_MLang() || !f_ConvertINetMultiByteToUnicode) return E_NOTIMPL;
    return f_ConvertINetMultiByteToUnicode(lpdwMode, dwEncoding, lpSrcStr, lpnMultiCharCount,
                                           lpDstStr, lpnWideCharCount);
}

HRESULT ConvertINetUnicodeToMultiByte(LPDWORD lpdwMode, DWORD dwEncoding, LPCWSTR lpSrcStr,
                                      LPINT lpnWideCharCount, LPSTR lpDstStr,
                                      LPINT lpnMultiCharCount) {
    // The same order applies here: load, then test the pointer, then call.
    if (!Load_MLang() || !f_ConvertINetUnicodeToMultiByte) return E_NOTIMPL;
    return f_ConvertINetUnicodeToMultiByte(lpdwMode, dwEncoding, lpSrcStr, lpnWideCharCount,
                                           lpDstStr, lpnMultiCharCount);
}

// E_NOTIMPL here says that the question could not be asked, which callers should keep apart from
// the library's own answer.
HRESULT IsConvertINetStringAvailable(DWORD dwSrcEncoding, DWORD dwDstEncoding) {
    if (!Load_MLang() || !f_IsConvertINetStringAvailable) return E_NOTIMPL;
    return f_IsConvertINetStringAvailable(dwSrcEncoding, dwDstEncoding);
}
