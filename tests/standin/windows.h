// Stand-in for the few Windows calls the launcher makes, so that the launcher's
// own source builds and runs on the host. Each call is recorded, in order, to
// the trace file named by STANDIN_TRACE (see standin.cpp for the script).
#pragma once

#include <cstdint>

using BOOL = int;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using HANDLE = void *;
using HWND = struct HWND__ *;
using LPCSTR = const char *;
using LPCVOID = const void *;
using LPDWORD = DWORD *;
using LPOVERLAPPED = struct OVERLAPPED *;

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_YESNO = 0x4;
constexpr int IDOK = 1;
constexpr int IDNO = 7;
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);

HWND GetForegroundWindow();
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style);
void Sleep(DWORD milliseconds);
HANDLE GetStdHandle(DWORD which);
BOOL WriteFile(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
