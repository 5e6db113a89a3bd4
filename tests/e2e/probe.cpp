// Looks at the launcher (main-setup.exe, the only one running in the prefix,
// or the bundle quennix-setup.exe, which runs it in its own console)
// through Win32, as a Windows program beside it would, and prints what it
// finds as UTF-8 on its own standard output:
//
//   probe open PROGRAM runs the program in the probe's own console (see open)
//   probe hold         attaches to the launcher's console and keeps it, and so
//                      its window, until the probe's standard input closes;
//                      prints "holding PID" once attached
//   probe screen [PID] the lines of the console screen of the launcher (or of
//                      the process PID), read through the console itself
//   probe box TITLE    for the message box with that caption: "owner H console
//                      H enabled N" while it is up, the console window being
//                      GetConsoleWindow of the launcher's console and N whether
//                      it is enabled; then, once the box has closed, "closed
//                      enabled 1" when the console window is enabled again, or
//                      "closed next box" when the next box owned by it is
//                      already up (and has disabled it), or after a minute of
//                      neither, "closed enabled 0"
//   probe consoles     "consoles N": the visible windows of the console
//                      window's class
//   probe foreground   "foreground H console H": the window in the
//                      foreground, and the launcher's console window
//
// Exits with 1, saying why on standard error, when it cannot attach to the
// console within a minute or the box does not come or go within a minute.
#include <cstdio>
#include <string>
#include <windows.h>
#include <tlhelp32.h>

// Standard output and error as the probe was started with, kept before it
// leaves its own console: attaching to another console may replace the
// standard handles with that console's.
static HANDLE out, err;

static void say(const std::wstring &text, HANDLE to = out)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string bytes(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    bytes += '\n';
    DWORD written;
    WriteFile(to, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// Says why on standard error, with the last Win32 error, and returns 1.
static int fail(const std::wstring &why)
{
    DWORD error = GetLastError();
    say(L"probe: " + why + L" (error " + std::to_wstring(error) + L")", err);
    return 1;
}

// A crash says so, rather than ending the probe with no word.
static LONG WINAPI crashed(EXCEPTION_POINTERS *what)
{
    wchar_t text[64];
    swprintf(text, 64, L"crashed with exception %#lx", what->ExceptionRecord->ExceptionCode);
    fail(text);
    return EXCEPTION_EXECUTE_HANDLER;
}

static DWORD launcher()
{
    DWORD pid = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{sizeof entry};
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (lstrcmpiW(entry.szExeFile, L"main-setup.exe") == 0 ||
            lstrcmpiW(entry.szExeFile, L"quennix-setup.exe") == 0)
            pid = entry.th32ProcessID;
    CloseHandle(snapshot);
    return pid;
}

// Polls until found() holds, every `every` ms, for at most a minute.
template <typename Found> static bool within_a_minute(Found found, DWORD every = 50)
{
    for (ULONGLONG end = GetTickCount64() + 60000; GetTickCount64() < end; Sleep(every))
        if (found())
            return true;
    return false;
}

static std::wstring hex(HWND window)
{
    wchar_t text[32];
    swprintf(text, 32, L"%llx", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)));
    return text;
}

static int screen()
{
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info))
        return fail(L"cannot read the launcher's console screen");
    // Blanks at the lines' ends are dropped, and blank lines at the end. A row
    // taken up to its last cell goes on in the next one: the console wrapped a
    // line longer than the screen is wide, as it does a prompt in a deep folder.
    std::wstring lines;
    for (SHORT row = 0; row < info.dwSize.Y; ++row) {
        std::wstring line(info.dwSize.X, L' ');
        DWORD read = 0;
        if (!ReadConsoleOutputCharacterW(console, line.data(), info.dwSize.X, COORD{0, row}, &read))
            return fail(L"cannot read row " + std::to_wstring(row) + L" of the screen");
        line.resize(read);
        bool wrapped = read > 0 && line[read - 1] != L' ' && row + 1 < info.dwSize.Y;
        lines += line.substr(0, line.find_last_not_of(L' ') + 1) + (wrapped ? L"" : L"\n");
    }
    say(lines.substr(0, lines.find_last_not_of(L'\n') + 1));
    return 0;
}

// The console is left before the wait: the launcher ends as soon as its
// last box has closed, and the probe must not depend on its console then.
static int box(const wchar_t *title)
{
    HWND console = GetConsoleWindow(), box = nullptr;
    FreeConsole();
    if (!within_a_minute([&] { return (box = FindWindowW(L"#32770", title)) != nullptr; }))
        return fail(L"no box with that caption came up");
    say(L"owner " + hex(GetWindow(box, GW_OWNER)) + L" console " + hex(console) + L" enabled " +
        (IsWindowEnabled(console) ? L"1" : L"0"));
    if (!within_a_minute([&] { return !IsWindow(box); }, 10))
        return fail(L"the box did not close");
    // The owner is enabled again before the box goes, and the launcher may
    // show its next box at once, which disables it again: on a busy machine
    // this probe may first look once that has happened. So the looks go on
    // until that box is up, or for a second after the owner is enabled again.
    auto next_box = [&] {
        HWND other = nullptr;
        while ((other = FindWindowExW(nullptr, other, L"#32770", nullptr)))
            if (GetWindow(other, GW_OWNER) == console)
                return true;
        return false;
    };
    bool enabled = false, next = false;
    ULONGLONG gone = GetTickCount64();
    within_a_minute([&] {
        enabled = enabled || IsWindowEnabled(console);
        next = next || next_box();
        return next || (enabled && GetTickCount64() - gone > 1000);
    }, 10);
    say(std::wstring(L"closed ") + (next ? L"next box" : enabled ? L"enabled 1" : L"enabled 0"));
    return 0;
}

static int consoles()
{
    static wchar_t console_class[256];
    static int count;
    GetClassNameW(GetConsoleWindow(), console_class, 256);
    EnumWindows([](HWND window, LPARAM) -> BOOL {
        wchar_t name[256];
        GetClassNameW(window, name, 256);
        count += IsWindowVisible(window) && lstrcmpW(name, console_class) == 0;
        return TRUE;
    }, 0);
    say(L"consoles " + std::to_wstring(count));
    return 0;
}

static int foreground()
{
    say(L"foreground " + hex(GetForegroundWindow()) + L" console " + hex(GetConsoleWindow()));
    return 0;
}

// Runs the program in this console once its window is in the foreground, the
// window a user who opens a console program from Explorer sees it in; exits
// with the program's exit status.
static int open(wchar_t *program)
{
    // Wine brings the new console window to the foreground only after the
    // program has started, and may hand the foreground back and forth for a
    // moment: so this waits until the window has held it for a quarter second.
    ULONGLONG since = 0;
    if (!within_a_minute([&] {
            if (!GetConsoleWindow() || GetForegroundWindow() != GetConsoleWindow())
                return (since = 0), false;
            since = since ? since : GetTickCount64();
            return GetTickCount64() - since >= 250;
        }))
        return fail(L"the console window did not come to the foreground");
    // Windows titles the console it opens for a program with the program's path.
    wchar_t path[MAX_PATH];
    if (GetFullPathNameW(program, MAX_PATH, path, nullptr))
        SetConsoleTitleW(path);
    STARTUPINFOW startup{sizeof startup};
    PROCESS_INFORMATION process;
    if (!CreateProcessW(nullptr, program, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return fail(L"cannot run the program");
    DWORD status;
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}

int wmain(int argc, wchar_t **argv)
{
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    err = GetStdHandle(STD_ERROR_HANDLE);
    SetUnhandledExceptionFilter(crashed);
    std::wstring what = argc > 1 ? argv[1] : L"";
    if (what == L"open" && argc > 2)
        return open(argv[2]);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    FreeConsole();
    DWORD pid = what == L"screen" && argc > 2 ? wcstoul(argv[2], nullptr, 10) : 0;
    if (!within_a_minute([&] { return (pid || (pid = launcher())) && AttachConsole(pid); }))
        return fail(L"cannot attach to the launcher's console");
    if (what == L"hold") {
        say(L"holding " + std::to_wstring(GetCurrentProcessId()));
        char byte;
        DWORD read;
        while (ReadFile(in, &byte, 1, &read, nullptr) && read)
            ;
        return 0;
    }
    if (what == L"screen")
        return screen();
    if (what == L"box" && argc > 2)
        return box(argv[2]);
    if (what == L"consoles")
        return consoles();
    if (what == L"foreground")
        return foreground();
    return fail(L"usage: probe open PROGRAM | hold | screen [PID] | box TITLE | consoles | foreground");
}
