// Test fixture: START as Windows documents it, for the command lines the
// launcher hands to the command interpreter ("start  /wait 1.bat",
// "start  /B /WAIT 2.bat", "start  /WAIT 3.exe"):
//
//   start ["title"] [/B] [/WAIT] program [parameters]
//
// The program is looked up as the interpreter looks up a command: in the
// working directory first, then in each folder of PATH, as named and with each
// extension of PATHEXT. It runs in a new console window, titled so when a
// title is given, or with /B in this console with the same standard handles
// and in a process group of its own (so Ctrl+C does not reach it); a batch
// file runs through "%COMSPEC% /K", so its interpreter stays until the batch
// runs exit. With /WAIT start ends when the program has ended, with its exit
// code. Any other switch is refused.
//
// A program that is not found START hands to the shell (ShellExecuteEx),
// which shows the system's "cannot find" box; once the user has dismissed it,
// START returns and the interpreter goes on. In place of that box this
// fixture reports on standard error and returns at once, with status 1.
//
// What it does not do: a program whose manifest requires administrator rights
// fails CreateProcess with ERROR_ELEVATION_REQUIRED (740), and Windows then
// starts it through the shell with the consent prompt. Wine never fails with
// 740, so nothing run here could show it.
//
// Each start also notes, in start.log in its working directory (or in the
// file START_LOG names: the bundle removes its folder), its command line and
// what came of it, since what it says on the console may be wiped by the
// clearing that follows stage 2.
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>
#include <windows.h>

// The next blank-separated token of the command line, quotes kept.
static std::wstring token(const wchar_t *&at)
{
    while (*at == L' ' || *at == L'\t')
        ++at;
    const wchar_t *begin = at;
    for (bool quoted = false; *at && (quoted || (*at != L' ' && *at != L'\t')); ++at)
        quoted ^= *at == L'"';
    return std::wstring(begin, at);
}

static bool is(const std::wstring &word, const wchar_t *option)
{
    return lstrcmpiW(word.c_str(), option) == 0;
}

static std::wstring variable(const wchar_t *name)
{
    std::wstring value(32767, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
    return value;
}

static std::vector<std::wstring> split(const std::wstring &list)
{
    std::vector<std::wstring> items;
    for (size_t begin = 0, end; begin <= list.size(); begin = end + 1) {
        end = list.find(L';', begin);
        end = end == std::wstring::npos ? list.size() : end;
        if (end > begin)
            items.push_back(list.substr(begin, end - begin));
    }
    return items;
}

// The full path of the program, found as the interpreter finds a command, or
// nothing when it is not found.
static std::wstring find(const std::wstring &name)
{
    std::wstring here(MAX_PATH, L'\0');
    here.resize(GetCurrentDirectoryW(MAX_PATH, here.data()));
    std::vector<std::wstring> folders = split(variable(L"PATH"));
    folders.insert(folders.begin(), here);
    std::vector<std::wstring> extensions = split(variable(L"PATHEXT"));
    if (name.find(L'.') != std::wstring::npos)
        extensions.insert(extensions.begin(), L"");
    for (const std::wstring &folder : folders)
        for (const std::wstring &extension : extensions) {
            std::wstring path = folder + (folder.back() == L'\\' ? L"" : L"\\") + name + extension;
            DWORD attributes = GetFileAttributesW(path.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                return path;
        }
    return L"";
}

static bool is_batch(const std::wstring &path)
{
    size_t dot = path.rfind(L'.');
    return dot != std::wstring::npos && (is(path.substr(dot), L".bat") || is(path.substr(dot), L".cmd"));
}

static void note(const std::wstring &line)
{
    const wchar_t *named = _wgetenv(L"START_LOG");
    if (FILE *log = _wfopen(named ? named : L"start.log", L"a")) {
        fwprintf(log, L"%ls  %ls\n", GetCommandLineW(), line.c_str());
        fclose(log);
    }
}

// Says why on standard error and in start.log, and returns 1.
static int fail(const std::wstring &why)
{
    fwprintf(stderr, L"start: %ls\n", why.c_str());
    note(why);
    return 1;
}

int wmain()
{
    const wchar_t *at = GetCommandLineW();
    token(at);  // start itself
    std::wstring title, word;
    DWORD flags = CREATE_NEW_CONSOLE;
    bool wait = false;
    while (!(word = token(at)).empty()) {
        if (word.front() == L'"' && title.empty() && word.size() > 1)
            title = word.substr(1, word.size() - 2);
        else if (is(word, L"/B"))
            flags = CREATE_NEW_PROCESS_GROUP;
        else if (is(word, L"/WAIT"))
            wait = true;
        else if (word.front() == L'/')
            return fail(L"the switch " + word + L" is not supported here");
        else
            break;
    }
    if (word.empty())
        return fail(L"no program given");
    std::wstring name = word.front() == L'"' ? word.substr(1, word.size() - 2) : word;
    std::wstring path = find(name);
    if (path.empty())
        return fail(L"cannot find " + name);
    std::wstring comspec = variable(L"COMSPEC");
    std::wstring program = is_batch(path) ? comspec : path;
    std::wstring line = L"\"" + program + L"\"" + (is_batch(path) ? L" /K " + word : L"") + at;

    STARTUPINFOW startup{sizeof startup};
    if (!title.empty())
        startup.lpTitle = title.data();
    PROCESS_INFORMATION process;
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup, &process)) {
        DWORD error = GetLastError();
        return fail(L"cannot run " + line + L" (error " + std::to_wstring(error) + L")");
    }
    DWORD status = 0;
    if (wait) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &status);
    }
    note(L"ran " + line + (wait ? L", which ended with " + std::to_wstring(status)
                                : L", not waited for: pid " + std::to_wstring(process.dwProcessId)));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
