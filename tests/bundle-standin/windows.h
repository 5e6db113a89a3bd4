// Stand-in for the Windows calls the bundle makes, so that its own source
// builds and runs on the host against real files (see standin.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using UCHAR = unsigned char;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using PULONG = ULONG *;
using LONG = std::int32_t;
using ULONG_PTR = std::uintptr_t;
using ULONGLONG = std::uint64_t;
using NTSTATUS = LONG;
using HANDLE = void *;
using HWND = struct HWND__ *;
using HRSRC = struct HRSRC__ *;
using HGLOBAL = void *;
using HMODULE = void *;
using PSID = void *;
using PSECURITY_DESCRIPTOR = void *;
using LPCWSTR = const wchar_t *;
using LPWSTR = wchar_t *;
using LPCSTR = const char *;
using FARPROC = void (*)();
using HHOOK = struct HHOOK__ *;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using HINSTANCE = void *;

constexpr DWORD MAX_PATH = 260;
// All bits set, not null, so a null check does not catch a failed CreateFileW. The cast from an
// integer to a pointer is no constant expression, hence const and not constexpr.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(-1);
// The tests expect these numbers as they stand: 80 for a file already there, 183 for a folder
// already there, 112 for a full disk and 1392 for a carried file that fails its check.
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8, ERROR_GEN_FAILURE = 31, ERROR_DISK_FULL = 112,
                ERROR_BUFFER_OVERFLOW = 111, ERROR_FILE_EXISTS = 80, ERROR_ALREADY_EXISTS = 183,
                ERROR_FILE_CORRUPT = 1392;
// The expected trace lines give access as 2 for reading and 1 for writing, which is these values
// shifted right by 30 bits: 0x80000000 gives 2 and 0x40000000 gives 1.
constexpr DWORD GENERIC_READ = 0x80000000, GENERIC_WRITE = 0x40000000, FILE_SHARE_READ = 1, CREATE_NEW = 1,
                OPEN_EXISTING = 3, FILE_ATTRIBUTE_NORMAL = 0x80, INFINITE = 0xFFFFFFFF, TOKEN_QUERY = 8,
                SECURITY_MAX_SID_SIZE = 68, SDDL_REVISION_1 = 1;
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100, FORMAT_MESSAGE_IGNORE_INSERTS = 0x200,
                FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;
constexpr UINT MB_OK = 0, MB_ICONERROR = 0x10;
constexpr BOOL TRUE = 1;
// WH_CBT is a kind of hook, given to SetWindowsHookExW, while the HCBT values arrive as the hook's
// code, so the shared value 5 is no clash.
constexpr int WH_CBT = 5, HCBT_CREATEWND = 3, HCBT_ACTIVATE = 5;
#define WINAPI
#define CALLBACK
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(i)))
#define RT_RCDATA MAKEINTRESOURCEW(10)

enum TOKEN_INFORMATION_CLASS { TokenUser = 1 };
struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
// On Windows, Sid points into the same buffer that GetTokenInformation filled, behind this struct,
// so the buffer needs room for both and must outlive every use of Sid.
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void *lpSecurityDescriptor;
    BOOL bInheritHandle;
};
struct OVERLAPPED;
using LPTHREAD_START_ROUTINE = DWORD (*)(void *);
using HOOKPROC = LRESULT (*)(int code, WPARAM, LPARAM);
// The value decides which struct the void pointer must point to: 1 goes with the accounting
// counts, 7 with the completion port. The compiler cannot check the pairing.
enum JOBOBJECTINFOCLASS { JobObjectBasicAccountingInformation = 1, JobObjectAssociateCompletionPortInformation = 7 };
struct JOBOBJECT_ASSOCIATE_COMPLETION_PORT {
    void *CompletionKey;
    HANDLE CompletionPort;
};
// Windows' own struct has times and page faults ahead of and between these counts, so size and
// offsets differ here.
struct JOBOBJECT_BASIC_ACCOUNTING_INFORMATION {
    DWORD TotalProcesses, ActiveProcesses;
};

DWORD GetLastError();
BOOL SetDefaultDllDirectories(DWORD flags);
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE *token);
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what, void *buffer, DWORD size, DWORD *needed);
BOOL CloseHandle(HANDLE handle);
void *LocalFree(void *memory);
BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES *attributes);
// Removes an empty folder only: where another process's 1.bat is left inside, the tests expect
// this call to fail and the folder to stay.
BOOL RemoveDirectoryW(LPCWSTR path);
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES *attributes, DWORD disposition,
                   DWORD flags, HANDLE model);
BOOL WriteFile(HANDLE file, const void *bytes, DWORD count, DWORD *written, void *overlapped);
BOOL ReadFile(HANDLE file, void *bytes, DWORD count, DWORD *read, void *overlapped);
BOOL DeleteFileW(LPCWSTR path);
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
void *LockResource(HGLOBAL loaded);
DWORD SizeofResource(HMODULE module, HRSRC resource);
HANDLE CreateThread(SECURITY_ATTRIBUTES *attributes, std::size_t stack, LPTHREAD_START_ROUTINE start, void *parameter,
                    DWORD flags, DWORD *id);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD GetCurrentThreadId();
HHOOK SetWindowsHookExW(int kind, HOOKPROC hook, HINSTANCE module, DWORD thread);
BOOL UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wparam, LPARAM lparam);
BOOL SetCurrentDirectoryW(LPCWSTR path);
[[noreturn]] void ExitProcess(UINT status);
ULONGLONG GetTickCount64();
HANDLE CreateJobObjectW(SECURITY_ATTRIBUTES *attributes, LPCWSTR name);
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);
BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS what, void *information, DWORD size);
BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS what, void *information, DWORD size, DWORD *returned);
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads);
// For a job's port, Windows puts the message's number in bytes and the job's CompletionKey in key.
// A wait that runs out returns FALSE.
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD *bytes, ULONG_PTR *key, OVERLAPPED **overlapped,
                               DWORD milliseconds);
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really the address of a pointer, cast to LPWSTR;
// the text it then points to is the caller's to release with LocalFree.
DWORD FormatMessageW(DWORD flags, const void *source, DWORD message, DWORD language, LPWSTR buffer, DWORD size,
                     void *arguments);
HWND GetForegroundWindow();
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style);
