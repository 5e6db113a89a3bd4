// The set-up of Quennix as one program: it carries the launcher and its three
// stages in its own resources (covered by its signature), unpacks them into a
// new folder of its own under the user's temporary folder, and removes them
// again once the run has ended. The launcher's own code (src/main-setup.cpp,
// built into this program) runs in this process, in this console, from the
// start: its first box comes up at once, a second thread unpacks while it is
// up, and its first command line waits for the files, then runs in their
// folder. The launcher's main is launcher_main here, and its command lines
// come through __wrap_system (bundle/CMakeLists.txt). Its texts are UTF-16.
//
// The launcher itself still travels in the resources, as the release's
// verification reads it there, though this program does not run it.
//
// No exceptions, no C++ library strings and no printf: they would take up
// most of the program.
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cstring>
#include <cwchar>

#include "payload.h" // carried: each file's name, resource, size and SHA-256

int launcher_main();
extern "C" int __real_system(const char *command);

namespace
{

// A name taken is never used; with 128 random bits, one taken at all means
// someone is trying, and a few tries are plenty.
constexpr int FOLDER_TRIES = 8;
constexpr int FILES = sizeof carried / sizeof *carried;
// The temporary folder's path (at most MAX_PATH), the folder's name and a file's.
constexpr int PATH_SIZE = MAX_PATH + 64;
// How long the run's end waits for processes of the run still going once the
// launcher's code has ended, such as a stage's console closing: a program
// that a stage leaves running (the product it installed, say) must not keep
// this console open, and keeps what it holds in the folder.
constexpr DWORD LINGER_MS = 5000;

// Each step returns 0, or the Win32 error or NTSTATUS that stopped it.
using Error = DWORD;

// Writes the bytes as hexadecimal digits at to, and a 0 after them; returns the end.
wchar_t *hex(wchar_t *to, const UCHAR *bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        *to++ = L"0123456789abcdef"[bytes[i] >> 4];
        *to++ = L"0123456789abcdef"[bytes[i] & 15];
    }
    *to = L'\0';
    return to;
}

Error last_error()
{
    const DWORD error = GetLastError();
    return error ? error : ERROR_GEN_FAILURE;
}

// A function of a DLL, as the type it has.
template <class Function> bool find(HMODULE dll, Function &function, const char *name)
{
    function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
    return function != nullptr;
}

// CNG, from bcrypt.dll in the system's folder alone. It is not one of
// Windows' known DLLs, so linked, it would be looked for first in the
// bundle's own folder: most often the downloads, where a web page can leave a
// bcrypt.dll of its own, which would run before anything is checked.
struct Cng {
    decltype(&BCryptGenRandom) gen_random;
    decltype(&BCryptOpenAlgorithmProvider) open_algorithm;
    decltype(&BCryptGetProperty) get_property;
    decltype(&BCryptCreateHash) create_hash;
    decltype(&BCryptHashData) hash_data;
    decltype(&BCryptFinishHash) finish_hash;
    decltype(&BCryptDestroyHash) destroy_hash;
    decltype(&BCryptCloseAlgorithmProvider) close_algorithm;

    Error load()
    {
        const HMODULE dll = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return dll && find(dll, gen_random, "BCryptGenRandom") &&
                       find(dll, open_algorithm, "BCryptOpenAlgorithmProvider") &&
                       find(dll, get_property, "BCryptGetProperty") && find(dll, create_hash, "BCryptCreateHash") &&
                       find(dll, hash_data, "BCryptHashData") && find(dll, finish_hash, "BCryptFinishHash") &&
                       find(dll, destroy_hash, "BCryptDestroyHash") &&
                       find(dll, close_algorithm, "BCryptCloseAlgorithmProvider")
                   ? 0
                   : last_error();
    }
} cng;

// Only the user, SYSTEM and the Administrators, as Windows gives them the
// user's temporary folder, and not inherited from it (P); the files made in
// the folder inherit the same (OICI).
Error folder_access(PSECURITY_DESCRIPTOR &descriptor)
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return last_error();
    alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size;
    const BOOL read = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
    const Error error = read ? 0 : last_error();
    CloseHandle(token);
    wchar_t *sid;
    if (error || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(user)->User.Sid, &sid))
        return error ? error : last_error();
    wchar_t sddl[256] = L"D:P(A;OICI;FA;;;";
    wcscat(wcscat(wcsncat(sddl, sid, 184), L")(A;OICI;FA;;;SY)"), L"(A;OICI;FA;;;BA)");
    LocalFree(sid);
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)
               ? 0
               : last_error();
}

// Makes the folder, in path, under a fresh random name: one that exists,
// whoever made it, is left alone.
Error make_folder(wchar_t (&path)[PATH_SIZE])
{
    const DWORD temp = GetTempPathW(MAX_PATH + 1, path);
    if (temp == 0 || temp > MAX_PATH)
        return temp ? ERROR_BUFFER_OVERFLOW : last_error();
    SECURITY_ATTRIBUTES attributes{sizeof attributes};
    if (const Error error = folder_access(attributes.lpSecurityDescriptor))
        return error;
    Error error = ERROR_ALREADY_EXISTS;
    for (int tries = 0; error == ERROR_ALREADY_EXISTS && tries < FOLDER_TRIES; ++tries) {
        UCHAR random[16];
        if ((error = cng.gen_random(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            break;
        hex(wcscpy(path + temp, L"quennix-setup-") + 14, random, sizeof random);
        error = CreateDirectoryW(path, &attributes) ? 0 : last_error();
    }
    LocalFree(attributes.lpSecurityDescriptor);
    return error;
}

// The file's size and SHA-256, read from where it is to its end.
Error measure(HANDLE file, DWORD &size, UCHAR (&digest)[32])
{
    BCRYPT_ALG_HANDLE algorithm;
    if (const NTSTATUS status = cng.open_algorithm(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))
        return status;
    // Windows 7 takes the hash object's memory from its caller only.
    static UCHAR object[1024], chunk[1 << 16];
    DWORD object_size = 0, read;
    cng.get_property(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<UCHAR *>(&object_size),
                     sizeof object_size, &read, 0);
    BCRYPT_HASH_HANDLE hash = nullptr;
    Error error = object_size > sizeof object
                      ? ERROR_NOT_ENOUGH_MEMORY
                      : cng.create_hash(algorithm, &hash, object, object_size, nullptr, 0, 0);
    size = 0;
    while (!error) {
        if (!ReadFile(file, chunk, sizeof chunk, &read, nullptr))
            error = last_error();
        else if (read == 0)
            break;
        else if (!(error = cng.hash_data(hash, chunk, read, 0)))
            size += read;
    }
    if (!error)
        error = cng.finish_hash(hash, digest, sizeof digest, 0);
    if (hash)
        cng.destroy_hash(hash);
    cng.close_algorithm(algorithm, 0);
    return error;
}

// The folder and the files written there, each held open once checked.
struct Unpacked {
    wchar_t folder[PATH_SIZE] = L"";
    wchar_t written[FILES][PATH_SIZE];
    HANDLE held[FILES];
    int count = 0;

    // Writes the carried file into the folder, made new, and reads it back
    // from the disk through a handle that it keeps, which lets nobody write,
    // rename or remove the file until the launcher has ended.
    Error write(const Carried &file)
    {
        HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(file.resource), RT_RCDATA);
        const void *bytes = found ? LockResource(LoadResource(nullptr, found)) : nullptr;
        if (!bytes)
            return last_error();
        wchar_t *path = written[count];
        wcscat(wcscat(wcscpy(path, folder), L"\\"), file.name);
        HANDLE out = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE)
            return last_error();
        HANDLE &in = held[count++];
        in = INVALID_HANDLE_VALUE;
        DWORD done;
        Error error = WriteFile(out, bytes, SizeofResource(nullptr, found), &done, nullptr) ? 0 : last_error();
        if (!CloseHandle(out) && !error)
            error = last_error();
        if (error)
            return error;
        in = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
        if (in == INVALID_HANDLE_VALUE)
            return last_error();
        DWORD size;
        UCHAR digest[32];
        if ((error = measure(in, size, digest)))
            return error;
        return size == file.size && memcmp(digest, file.sha256, sizeof digest) == 0 ? 0 : ERROR_FILE_CORRUPT;
    }

    Error unpack()
    {
        Error error = cng.load();
        if (!error)
            error = make_folder(folder);
        if (error)
            folder[0] = L'\0';
        for (const Carried &file : carried)
            if (!error)
                error = write(file);
        return error;
    }

    // Removes what it wrote, and the folder if that leaves it empty: a file
    // still in use stays, and so does what the stages left there.
    void remove()
    {
        while (count-- > 0) {
            if (held[count] != INVALID_HANDLE_VALUE)
                CloseHandle(held[count]);
            DeleteFileW(written[count]);
        }
        if (folder[0])
            RemoveDirectoryW(folder);
    }
};

// Every process of the run, the stages and the consoles they open too, is in
// this job, as this process is, and the job tells its port of each that ends:
// a folder is not removed while a process has it as its working directory.
HANDLE job, port;

void join_job()
{
    job = CreateJobObjectW(nullptr, nullptr);
    port = job ? CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1) : nullptr;
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT link{job, port};
    // Where this process cannot join a job of its own (already in another's
    // before Windows 8, which nests jobs), the end does not wait, and a
    // process of the run still going may keep the folder.
    if (!port || !SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &link, sizeof link) ||
        !AssignProcessToJobObject(job, GetCurrentProcess()))
        job = nullptr;
}

// Waits until this process is the job's last, for LINGER_MS at most.
void wait_for_the_run()
{
    const ULONGLONG until = GetTickCount64() + LINGER_MS;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION counts;
    while (job &&
           QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &counts, sizeof counts, nullptr) &&
           counts.ActiveProcesses > 1) {
        const ULONGLONG now = GetTickCount64();
        DWORD message;
        ULONG_PTR key;
        OVERLAPPED *process;
        // Any message of the job (a process started or ended) counts again.
        if (now >= until ||
            !GetQueuedCompletionStatus(port, &message, &key, &process, static_cast<DWORD>(until - now)))
            break;
    }
}

// Held from start to end, and too large for the stack.
Unpacked unpacked;
// What stopped the unpacking, once the thread that unpacks has ended.
Error unpacking = 0;
HANDLE unpacker;
HHOOK watch;

// The run's own work, done before its first command line: the job, which
// must hold every process of the run, and the files.
DWORD WINAPI unpack(void *)
{
    join_job();
    unpacking = unpacked.unpack();
    return 0;
}

void stop_watching()
{
    if (watch)
        UnhookWindowsHookEx(watch);
    watch = nullptr;
}

// Starts the unpacking, once: when the launcher's first box is up, or when
// its first command line needs the files. Started with the process, its
// loading bcrypt.dll (with the system's crypto library under it) and its
// writes would hold up the first box, which loads DLLs of its own meanwhile.
void start_unpacking()
{
    static bool started;
    stop_watching();
    if (started)
        return;
    started = true;
    // The launcher's code keeps to one thread, and its boxes wait for the
    // user: the unpacking takes a thread of its own to run meanwhile.
    unpacker = CreateThread(nullptr, 0, unpack, nullptr, 0, nullptr);
    if (!unpacker)
        unpack(nullptr);
}

// A box of the launcher's code is up once it is activated.
LRESULT CALLBACK box_up(int code, WPARAM window, LPARAM details)
{
    if (code == HCBT_ACTIVATE)
        start_unpacking();
    return CallNextHookEx(nullptr, code, window, details);
}

// One box: what failed, and the system's own words for why.
void say_failed(const wchar_t *what, Error error)
{
    wchar_t *why = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t *>(&why), 0, nullptr);
    wchar_t text[1024], code[9];
    const UCHAR bytes[] = {UCHAR(error >> 24), UCHAR(error >> 16), UCHAR(error >> 8), UCHAR(error)};
    hex(code, bytes, 4);
    wcscat(wcscat(wcscpy(text, what), L"：\n"), why ? L"" : L"错误 0x");
    wcsncat(text, why ? why : code, 960);
    LocalFree(why);
    MessageBoxW(GetForegroundWindow(), text, L"Olvantis", MB_OK | MB_ICONERROR);
}

} // namespace

// Each command line of the launcher's code: the first waits for the unpacking
// and, once every file is in place and checked, makes their folder the
// working directory that it and the rest see. When the unpacking failed, no
// command line runs: the box says so and the run ends with 1.
extern "C" int __wrap_system(const char *command)
{
    static bool ready;
    if (!ready) {
        start_unpacking();
        if (unpacker)
            WaitForSingleObject(unpacker, INFINITE);
        const Error error = unpacking ? unpacking : SetCurrentDirectoryW(unpacked.folder) ? 0 : last_error();
        if (error) {
            unpacked.remove();
            say_failed(L"无法解压安装程序", error);
            ExitProcess(1);
        }
        ready = true;
    }
    return __real_system(command);
}

int wmain()
{
    // And whatever the system loads for this process later, such as for a
    // box, from the system's folder alone, never from the bundle's.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Nothing else before the first box: a CBT hook on this thread alone
    // tells when it is up.
    watch = SetWindowsHookExW(WH_CBT, box_up, nullptr, GetCurrentThreadId());
    const int status = launcher_main();
    // When the user said no, the unpacking may still be going, or not begun.
    stop_watching();
    if (unpacker)
        WaitForSingleObject(unpacker, INFINITE);
    wait_for_the_run();
    // Out of the folder, to the temporary folder that holds it.
    wchar_t temp[MAX_PATH + 1];
    if (unpacked.folder[0] && GetTempPathW(MAX_PATH + 1, temp))
        SetCurrentDirectoryW(temp);
    unpacked.remove();
    return status;
}
