// Stand-in for the Windows calls of the bundle, on the host's own files: the
// temporary folder, folders and files are real, paths with \ turned into /.
// Each call of note is recorded, one line each, to the file STANDIN_TRACE
// names, a file handle's close with the access and share mode it was opened
// with, so that a trace tells how long each was held and what it let others
// do meanwhile; the rest comes from the environment:
//   STANDIN_TEMP    the temporary folder, ending in /
//   STANDIN_RANDOM  comma-separated hexadecimal bytes of the successive
//                   BCryptGenRandom calls (zeros, then the call's number,
//                   once the list runs out)
//   STANDIN_PLANT   a file that another process makes in the folder just
//                   made, holding "planted"
//   STANDIN_WRITE   short:NAME, the file NAME written one byte short, though
//                   the write says it wrote all; full:NAME, its write fails
//                   with ERROR_DISK_FULL
//   STANDIN_CHANGE  NAME, the file whose last byte another process changes
//                   once it is written, just before it is first opened again
//   STANDIN_STATUS  the launcher's exit status (0)
//   STANDIN_NO_CNG  set: the system's folder holds no bcrypt.dll
//   STANDIN_ANSWER  no: the user declines, and the launcher runs no stage
//   STANDIN_BOX     hidden: the launcher's boxes are never activated (as
//                   with no display, where each returns at once)
//   STANDIN_LINGER  how many processes of the run's job are still going
//                   once the launcher's code has returned, each ending at
//                   the next wait on the job's port; forever, they never end
//   STANDIN_NO_JOB  set: this process cannot be put in a job
// The resources are those of PAYLOAD_RC, the payload's resource script.
//
// The launcher's code is a stand-in too (launcher_main): it records its
// first box, made and then activated as the thread's CBT hook sees it, and
// runs two of its command lines, which come through the bundle's
// __wrap_system as the launcher's do, to __real_system here, which records
// each with the working directory and what it holds. The thread that unpacks
// runs when it is first waited for: the run as it goes when the unpacking has
// not ended by the first command line.
#include "bcrypt.h"
#include "sddl.h"
#include "windows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <utility>
#include <openssl/evp.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

thread_local DWORD last_error;

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string narrow(const wchar_t *text)
{
    std::string out;
    for (; *text; ++text) {
        const char32_t c = *text;
        if (c < 0x80) {
            out += c == L'\\' ? '/' : static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void record(const std::string &line)
{
    if (FILE *trace = std::fopen(env("STANDIN_TRACE").c_str(), "a")) {
        std::fprintf(trace, "%s\n", line.c_str());
        std::fclose(trace);
    }
}

BOOL fails(DWORD error)
{
    last_error = error;
    return 0;
}

DWORD error_of(int errno_value)
{
    return errno_value == EEXIST ? ERROR_ALREADY_EXISTS : errno_value == ENOENT ? 3 : errno_value == ENOSPC ? 112 : 5;
}

HANDLE handle(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd + 1));
}
int fd(HANDLE h)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(h)) - 1;
}

// A file handle: the path under the temporary folder, and how it was opened.
struct Opened {
    std::string name;
    DWORD access, share;
};

std::map<int, Opened> &opened_files()
{
    static std::map<int, Opened> files;
    return files;
}

std::string leaf(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// What another process does to the file between its write and its check:
// other bytes, the same size.
void change_last_byte(const std::string &path)
{
    const int file = open(path.c_str(), O_RDWR);
    const off_t last = lseek(file, -1, SEEK_END);
    char byte;
    if (last >= 0 && pread(file, &byte, 1, last) == 1) {
        byte = static_cast<char>(~byte);
        if (pwrite(file, &byte, 1, last) != 1)
            std::abort();
    }
    close(file);
}

// The path under the temporary folder.
std::string base(const std::string &path)
{
    const std::string temp = env("STANDIN_TEMP");
    return path.compare(0, temp.size(), temp) == 0 ? path.substr(temp.size()) : path;
}

// The payload's resources: each "N RCDATA "PATH"" of the resource script.
std::map<long, std::string> &resources()
{
    static std::map<long, std::string> read;
    if (read.empty()) {
        std::ifstream script(PAYLOAD_RC);
        const std::regex line("(\\d+) RCDATA \"(.*)\"");
        std::smatch match;
        for (std::string text; std::getline(script, text);)
            if (std::regex_match(text, match, line)) {
                std::ifstream file(match[2].str(), std::ios::binary);
                read[std::stol(match[1])] = {std::istreambuf_iterator<char>(file), {}};
            }
    }
    return read;
}

const HANDLE process_handle = reinterpret_cast<HANDLE>(0x7001), token_handle = reinterpret_cast<HANDLE>(0x7002),
             thread_handle = reinterpret_cast<HANDLE>(0x7003), job_handle = reinterpret_cast<HANDLE>(0x7004),
             port_handle = reinterpret_cast<HANDLE>(0x7005);
const wchar_t user_sid[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";

} // namespace

DWORD GetLastError()
{
    return last_error;
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer)
{
    const std::string temp = env("STANDIN_TEMP");
    if (temp.size() + 1 > size)
        return static_cast<DWORD>(temp.size() + 1);
    for (std::size_t i = 0; i <= temp.size(); ++i)
        buffer[i] = static_cast<unsigned char>(temp.c_str()[i]);
    return static_cast<DWORD>(temp.size());
}

HANDLE GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(-1);
}

BOOL OpenProcessToken(HANDLE, DWORD, HANDLE *token)
{
    *token = token_handle;
    return 1;
}

BOOL GetTokenInformation(HANDLE, TOKEN_INFORMATION_CLASS, void *buffer, DWORD size, DWORD *needed)
{
    *needed = sizeof(TOKEN_USER);
    if (size < sizeof(TOKEN_USER))
        return fails(122);
    static_cast<TOKEN_USER *>(buffer)->User.Sid = const_cast<wchar_t *>(user_sid);
    return 1;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR *text)
{
    const std::size_t size = (std::wcslen(static_cast<wchar_t *>(sid)) + 1) * sizeof(wchar_t);
    *text = static_cast<wchar_t *>(std::memcpy(std::malloc(size), sid, size));
    return 1;
}

// The descriptor is its SDDL text, which CreateDirectoryW records.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR sddl, DWORD, PSECURITY_DESCRIPTOR *descriptor,
                                                          PULONG)
{
    const std::string text = narrow(sddl);
    *descriptor = std::strcpy(static_cast<char *>(std::malloc(text.size() + 1)), text.c_str());
    return 1;
}

void *LocalFree(void *memory)
{
    std::free(memory);
    return nullptr;
}

BOOL CloseHandle(HANDLE h)
{
    if (h == process_handle || h == token_handle || reinterpret_cast<std::intptr_t>(h) > 0x7000)
        return 1;
    const auto found = opened_files().find(fd(h));
    if (found != opened_files().end()) {
        const Opened &file = found->second;
        record("CloseHandle " + file.name + " access " + std::to_string(file.access >> 30) + " share " +
               std::to_string(file.share));
        opened_files().erase(found);
    }
    return close(fd(h)) == 0 ? 1 : fails(6);
}

BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES *attributes)
{
    const std::string folder = narrow(path);
    const bool made = mkdir(folder.c_str(), 0700) == 0;
    const DWORD error = made ? 0 : error_of(errno);
    record("CreateDirectoryW " + base(folder) + " " +
           (attributes && attributes->lpSecurityDescriptor ? static_cast<char *>(attributes->lpSecurityDescriptor)
                                                           : "inherited") +
           " -> " + std::to_string(error));
    if (made && !env("STANDIN_PLANT").empty())
        std::ofstream(folder + "/" + env("STANDIN_PLANT")) << "planted";
    return made ? 1 : fails(error);
}

BOOL RemoveDirectoryW(LPCWSTR path)
{
    const std::string folder = narrow(path);
    const bool removed = rmdir(folder.c_str()) == 0;
    record("RemoveDirectoryW " + base(folder) + (removed ? "" : " failed"));
    return removed ? 1 : fails(error_of(errno));
}

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES *, DWORD disposition, DWORD,
                   HANDLE)
{
    const std::string file = narrow(path);
    static bool changed;
    if (disposition == OPEN_EXISTING && !changed && leaf(file) == env("STANDIN_CHANGE")) {
        change_last_byte(file);
        changed = true;
    }
    const int flags = disposition == CREATE_NEW ? O_WRONLY | O_CREAT | O_EXCL
                      : disposition == OPEN_EXISTING ? (access & GENERIC_WRITE ? O_RDWR : O_RDONLY)
                                                     : O_WRONLY | O_CREAT | O_TRUNC;
    const int opened = open(file.c_str(), flags, 0600);
    const DWORD error = opened < 0 ? (disposition == CREATE_NEW && errno == EEXIST ? ERROR_FILE_EXISTS
                                                                                   : error_of(errno))
                                   : 0;
    record("CreateFileW " + base(file) + " access " + std::to_string(access >> 30) + " share " +
           std::to_string(share) + " disposition " + std::to_string(disposition) + " -> " + std::to_string(error));
    if (opened < 0) {
        fails(error);
        return INVALID_HANDLE_VALUE;
    }
    opened_files()[opened] = {base(file), access, share};
    return handle(opened);
}

BOOL WriteFile(HANDLE file, const void *bytes, DWORD count, DWORD *written, void *)
{
    const std::string script = env("STANDIN_WRITE"), name = opened_files()[fd(file)].name;
    if (script == "full:" + leaf(name)) {
        record("WriteFile " + name + " failed");
        *written = 0;
        return fails(ERROR_DISK_FULL);
    }
    const DWORD size = script == "short:" + leaf(name) && count ? count - 1 : count;
    const ssize_t done = write(fd(file), bytes, size);
    *written = static_cast<DWORD>(done < 0 ? 0 : done);
    record("WriteFile " + name + " " + std::to_string(*written));
    return done < 0 ? fails(error_of(errno)) : 1;
}

BOOL ReadFile(HANDLE file, void *bytes, DWORD count, DWORD *read_bytes, void *)
{
    const ssize_t done = read(fd(file), bytes, count);
    *read_bytes = static_cast<DWORD>(done < 0 ? 0 : done);
    return done < 0 ? fails(error_of(errno)) : 1;
}

BOOL DeleteFileW(LPCWSTR path)
{
    const std::string file = narrow(path);
    const bool removed = unlink(file.c_str()) == 0;
    record("DeleteFileW " + base(file) + (removed ? "" : " failed"));
    return removed ? 1 : fails(error_of(errno));
}

HRSRC FindResourceW(HMODULE, LPCWSTR name, LPCWSTR type)
{
    const auto id = reinterpret_cast<std::uintptr_t>(name);
    if (type != RT_RCDATA || !resources().count(static_cast<long>(id))) {
        fails(1813);
        return nullptr;
    }
    return reinterpret_cast<HRSRC>(id);
}

HGLOBAL LoadResource(HMODULE, HRSRC resource)
{
    return resource;
}

void *LockResource(HGLOBAL loaded)
{
    return resources()[static_cast<long>(reinterpret_cast<std::uintptr_t>(loaded))].data();
}

DWORD SizeofResource(HMODULE, HRSRC resource)
{
    return static_cast<DWORD>(resources()[static_cast<long>(reinterpret_cast<std::uintptr_t>(resource))].size());
}

// The files in the folder as a command line would find them: each one's size.
std::string found_in(const std::string &folder)
{
    std::string line;
    for (const char *name : {"main-setup.exe", "1.bat", "2.bat", "3.exe"}) {
        struct stat found;
        line += " " + std::string(name) + "=" +
                (stat((folder + "/" + name).c_str(), &found) == 0 ? std::to_string(found.st_size) : "none");
    }
    return line;
}

extern "C" int __wrap_system(const char *command);

namespace
{
HOOKPROC cbt_hook;
} // namespace

int launcher_main()
{
    record("the launcher's first box made");
    if (cbt_hook)
        cbt_hook(HCBT_CREATEWND, 0x1002, 0);
    if (env("STANDIN_BOX") != "hidden") {
        record("the launcher's first box up");
        if (cbt_hook)
            cbt_hook(HCBT_ACTIVATE, 0x1002, 0);
    }
    if (env("STANDIN_ANSWER") == "no")
        return 0;
    __wrap_system("start  /wait 1.bat");
    __wrap_system("start  /WAIT 3.exe");
    return std::atoi(env("STANDIN_STATUS").c_str());
}

// Runs nothing: records the command line, the working directory and what it holds.
extern "C" int __real_system(const char *command)
{
    char folder[4096];
    const std::string here = getcwd(folder, sizeof folder) ? folder : "?";
    record("system " + std::string(command) + " in " + base(here + "/") + " with" + found_in(here));
    return 0;
}

BOOL SetCurrentDirectoryW(LPCWSTR path)
{
    const std::string folder = narrow(path);
    record("SetCurrentDirectoryW " + base(folder));
    return chdir(folder.c_str()) == 0 ? 1 : fails(error_of(errno));
}

void ExitProcess(UINT status)
{
    record("ExitProcess " + std::to_string(status));
    std::exit(static_cast<int>(status));
}

namespace
{
LPTHREAD_START_ROUTINE unpacker;
void *unpacker_parameter;
int lingering = -1;
} // namespace

HANDLE CreateThread(SECURITY_ATTRIBUTES *, std::size_t, LPTHREAD_START_ROUTINE start, void *parameter, DWORD, DWORD *)
{
    record("CreateThread");
    unpacker = start;
    unpacker_parameter = parameter;
    return thread_handle;
}

DWORD GetCurrentThreadId()
{
    return 0x7107;
}

HHOOK SetWindowsHookExW(int kind, HOOKPROC hook, HINSTANCE module, DWORD thread)
{
    record("SetWindowsHookExW " + std::to_string(kind) + (module ? " of a module" : "") +
           (thread == GetCurrentThreadId() ? " on this thread" : " on every thread"));
    cbt_hook = hook;
    return reinterpret_cast<HHOOK>(0x7108);
}

BOOL UnhookWindowsHookEx(HHOOK hook)
{
    record("UnhookWindowsHookEx");
    cbt_hook = nullptr;
    return hook == reinterpret_cast<HHOOK>(0x7108) ? 1 : fails(1404);
}

LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM)
{
    return 0;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD)
{
    record(handle == thread_handle ? "WaitForSingleObject the thread" : "WaitForSingleObject");
    if (handle == thread_handle && unpacker)
        std::exchange(unpacker, nullptr)(unpacker_parameter);
    return 0;
}

ULONGLONG GetTickCount64()
{
    return 1000;
}

HANDLE CreateJobObjectW(SECURITY_ATTRIBUTES *, LPCWSTR)
{
    return job_handle;
}

HANDLE CreateIoCompletionPort(HANDLE, HANDLE, ULONG_PTR, DWORD)
{
    return port_handle;
}

BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS what, void *information, DWORD)
{
    const auto *link = static_cast<JOBOBJECT_ASSOCIATE_COMPLETION_PORT *>(information);
    return job == job_handle && what == JobObjectAssociateCompletionPortInformation &&
                   link->CompletionPort == port_handle
               ? 1
               : fails(87);
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process)
{
    const bool refused = !env("STANDIN_NO_JOB").empty();
    record(std::string("AssignProcessToJobObject") + (refused ? " failed" : ""));
    return !refused && job == job_handle && process == GetCurrentProcess() ? 1 : fails(5);
}

BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS what, void *information, DWORD, DWORD *)
{
    if (lingering < 0)
        lingering = env("STANDIN_LINGER") == "forever" ? 1 : std::atoi(env("STANDIN_LINGER").c_str());
    static_cast<JOBOBJECT_BASIC_ACCOUNTING_INFORMATION *>(information)->ActiveProcesses = 1 + lingering;
    return job == job_handle && what == JobObjectBasicAccountingInformation ? 1 : fails(87);
}

BOOL GetQueuedCompletionStatus(HANDLE port, DWORD *, ULONG_PTR *, OVERLAPPED **, DWORD milliseconds)
{
    if (port != port_handle || env("STANDIN_LINGER") == "forever") {
        record("GetQueuedCompletionStatus " + std::to_string(milliseconds) + " timed out");
        return fails(258);
    }
    record("GetQueuedCompletionStatus " + std::to_string(milliseconds) + ": a process of the job ended");
    --lingering;
    return 1;
}

DWORD FormatMessageW(DWORD, const void *, DWORD message, DWORD, LPWSTR buffer, DWORD, void *)
{
    const std::wstring text = L"message " + std::to_wstring(message);
    auto *copy = static_cast<wchar_t *>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
    std::wcscpy(copy, text.c_str());
    *reinterpret_cast<wchar_t **>(buffer) = copy;
    return static_cast<DWORD>(text.size());
}

HWND GetForegroundWindow()
{
    return reinterpret_cast<HWND>(0x1001);
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT style)
{
    record("MessageBoxW " + narrow(caption) + " " + std::to_string(style) + " " +
           std::regex_replace(narrow(text), std::regex("\n"), "\\n"));
    return 1;
}

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE, UCHAR *buffer, ULONG size, ULONG)
{
    static std::size_t calls;
    std::vector<std::string> listed;
    const std::string script = env("STANDIN_RANDOM");
    for (std::size_t at = 0; at < script.size();) {
        const std::size_t end = script.find(',', at);
        listed.push_back(script.substr(at, end - at));
        at = end == std::string::npos ? script.size() : end + 1;
    }
    const std::size_t call = calls++;
    std::memset(buffer, 0, size);
    if (call < listed.size())
        for (ULONG i = 0; i < size && 2 * i + 1 < listed[call].size(); ++i)
            buffer[i] = static_cast<UCHAR>(std::stoi(listed[call].substr(2 * i, 2), nullptr, 16));
    else
        buffer[size - 1] = static_cast<UCHAR>(call);
    return 0;
}

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *algorithm, LPCWSTR id, LPCWSTR, ULONG)
{
    *algorithm = const_cast<EVP_MD *>(narrow(id) == "SHA256" ? EVP_sha256() : nullptr);
    return *algorithm ? 0 : static_cast<NTSTATUS>(0xC0000225);
}

NTSTATUS BCryptGetProperty(void *, LPCWSTR, UCHAR *output, ULONG size, ULONG *result, ULONG)
{
    std::memset(output, 0, size);
    *result = size;
    return 0;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE *hash, UCHAR *, ULONG, UCHAR *, ULONG,
                          ULONG)
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, static_cast<const EVP_MD *>(algorithm), nullptr);
    *hash = context;
    return 0;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, UCHAR *input, ULONG size, ULONG)
{
    EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(hash), input, size);
    return 0;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR *output, ULONG, ULONG)
{
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(hash), output, nullptr);
    return 0;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash)
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(hash));
    return 0;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE, ULONG)
{
    return 0;
}

BOOL SetDefaultDllDirectories(DWORD flags)
{
    record("SetDefaultDllDirectories " + std::to_string(flags));
    return 1;
}

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE, DWORD flags)
{
    record("LoadLibraryExW " + narrow(name) + " " + std::to_string(flags));
    if (!env("STANDIN_NO_CNG").empty())
        return fails(126), nullptr;
    return reinterpret_cast<HMODULE>(0x2001);
}

FARPROC GetProcAddress(HMODULE, LPCSTR name)
{
    static const std::map<std::string, FARPROC> cng = {
        {"BCryptGenRandom", reinterpret_cast<FARPROC>(BCryptGenRandom)},
        {"BCryptOpenAlgorithmProvider", reinterpret_cast<FARPROC>(BCryptOpenAlgorithmProvider)},
        {"BCryptGetProperty", reinterpret_cast<FARPROC>(BCryptGetProperty)},
        {"BCryptCreateHash", reinterpret_cast<FARPROC>(BCryptCreateHash)},
        {"BCryptHashData", reinterpret_cast<FARPROC>(BCryptHashData)},
        {"BCryptFinishHash", reinterpret_cast<FARPROC>(BCryptFinishHash)},
        {"BCryptDestroyHash", reinterpret_cast<FARPROC>(BCryptDestroyHash)},
        {"BCryptCloseAlgorithmProvider", reinterpret_cast<FARPROC>(BCryptCloseAlgorithmProvider)}};
    const auto found = cng.find(name);
    return found == cng.end() ? (fails(127), nullptr) : found->second;
}

int wmain();

int main()
{
    return wmain();
}
