// Basic Windows types and status codes. On Windows they come from the
// system headers; elsewhere we define them with the platform's values.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
typedef LONGLONG REFERENCE_TIME;
#else

#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
// Fixed at 32 bits, because unsigned long has 64 on 64-bit Linux; LONG and ULONG are fixed for the
// same reason.
typedef uint32_t DWORD;
typedef int INT;
typedef unsigned int UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef char CHAR;
// wchar_t takes 4 bytes on Linux and 2 on Windows, so count characters, not bytes, when sizing
// buffers.
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* PVOID;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
// Signed, so that a set top bit makes the value negative, which SUCCEEDED and FAILED test.
typedef int32_t HRESULT;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef LONGLONG REFERENCE_TIME;

// Handles are opaque pointers to platform objects (files, events).
struct PlatformObject;
typedef PlatformObject* HANDLE;
typedef HANDLE* PHANDLE;
// The tag structs are only declared, which makes HWND and HINSTANCE distinct pointer types the
// compiler will not mix.
struct HWND__;
typedef HWND__* HWND;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WINAPI
#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// All bits set, which is not the null pointer: a check against one does not catch the other.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Both views share the same 8 bytes. On a little-endian machine a QuadPart of 0x100000002 shows
// LowPart 2 and HighPart 1.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// GetLocalTime fills wMonth from 1 and wDayOfWeek from 0, which is Sunday.
typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Status codes, with the values of the real platform.
#define _HRESULT_TYPEDEF_(x) (static_cast<HRESULT>(x))
#define S_OK _HRESULT_TYPEDEF_(0L)
// A success code too: SUCCEEDED(S_FALSE) is true, so compare with S_OK where the difference
// matters.
#define S_FALSE _HRESULT_TYPEDEF_(1L)
#define E_NOTIMPL _HRESULT_TYPEDEF_(0x80004001L)
#define E_NOINTERFACE _HRESULT_TYPEDEF_(0x80004002L)
#define E_POINTER _HRESULT_TYPEDEF_(0x80004003L)
#define E_ABORT _HRESULT_TYPEDEF_(0x80004004L)
#define E_FAIL _HRESULT_TYPEDEF_(0x80004005L)
#define E_UNEXPECTED _HRESULT_TYPEDEF_(0x8000FFFFL)
#define E_ACCESSDENIED _HRESULT_TYPEDEF_(0x80070005L)
#define E_HANDLE _HRESULT_TYPEDEF_(0x80070006L)
#define E_OUTOFMEMORY _HRESULT_TYPEDEF_(0x8007000EL)
#define E_INVALIDARG _HRESULT_TYPEDEF_(0x80070057L)
#define CLASS_E_NOAGGREGATION _HRESULT_TYPEDEF_(0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE _HRESULT_TYPEDEF_(0x80040111L)

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

#define FACILITY_WIN32 7
// The HRESULT form of a platform error number: codes above 0 get the
// Win32 facility and the failure bit; 0 and negative codes stay as they are.
inline HRESULT HRESULT_FROM_WIN32(unsigned long x) {
  // Error 5 becomes 0x80070005, the same as E_ACCESSDENIED. Passing that result in again returns
  // it unchanged, since it is already negative as an HRESULT.
  return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                      : static_cast<HRESULT>((x & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}

// Platform error numbers used by the system.
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
// The error numbers from here on are positive, so SUCCEEDED holds for them until
// HRESULT_FROM_WIN32 has converted them.
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_INVALID_NAME 123L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
// The same number as STILL_ACTIVE in thread.h; only the call it came from tells them apart.
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_TIMEOUT 1460L

#endif  // _WIN32

#include "platform/win32/error.h"
