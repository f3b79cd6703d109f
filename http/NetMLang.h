// Run-time binding of the platform's multi-language conversion library, for code pages the
// plain conversion calls cannot handle. Each wrapper loads the library on first use and
// returns E_NOTIMPL when the library or its entry point is missing.
#pragma once

#include <windows.h>

bool Load_MLang();
HRESULT ConvertINetString(LPDWORD lpdwMode, DWORD dwSrcEncoding, DWORD dwDstEncoding,
                          LPCSTR lpSrcStr, LPINT lpnSrcSize, LPSTR lpDstStr, LPINT lpnDstSize);
HRESULT ConvertINetMultiByteToUnicode(LPDWORD lpdwMode, DWORD dwEncoding, LPCSTR lpSrcStr,
                                      LPINT lpnMultiCharCount, LPWSTR lpDstStr,
                                      LPINT lpnWideCharCount);
HRESULT ConvertINetUnicodeToMultiByte(LPDWORD lpdwMode, DWORD dwEncoding, LPCWSTR lpSrcStr,
                                      LPINT lpnWideCharCount, LPSTR lpDstStr,
                                      LPINT lpnMultiCharCount);
HRESULT IsConvertINetStringAvailable(DWORD dwSrcEncoding, DWORD dwDstEncoding);
