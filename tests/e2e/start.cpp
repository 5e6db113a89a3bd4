// Test fixture: START as Windows documents it, for the command lines the
// launcher hands to the command interpreter ("start  /wait 1.bat",
// "start  /B /WAIT 2.bat", "start  /WAIT 3.exe"):
//
//   start ["title"] [/B] [/WAIT] program [parameters]
//
// The program runs in a new console window, titled so when a title is given,
// or with /B in this console with the same standard handles; a batch file
// runs through "cmd /K", so its interpreter stays until the batch runs exit.
// With /WAIT start ends when the program has ended, with its exit code.
// Any other switch is refused.
//
// Each start also notes, in start.log in its working directory, its command
// line and what came of it, since what it says on the console may be wiped
// by the clearing that follows stage 2.
#include <cstdio>
#include <cwchar>
#include <string>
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

static bool is_batch(std::wstring program)
{
    if (program.size() > 1 && program.front() == L'"')
        program = program.substr(1, program.size() - 2);
    size_t dot = program.rfind(L'.');
    return dot != std::wstring::npos &&
           (is(program.substr(dot), L".bat") || is(program.substr(dot), L".cmd"));
}

// Says why on standard error and in start.log, and returns 1.
static int fail(const std::wstring &why)
{
    std::wstring line = L"start: " + why + L"\n";
    fwprintf(stderr, L"%ls", line.c_str());
    if (FILE *log = _wfopen(L"start.log", L"a")) {
        fwprintf(log, L"%ls  %ls", GetCommandLineW(), line.c_str());
        fclose(log);
    }
    return 1;
}

int wmain()
{
    const wchar_t *at = GetCommandLineW();
    token(at);  // start itself
    std::wstring title, word;
    bool same_console = false, wait = false;
    while (!(word = token(at)).empty()) {
        if (word.front() == L'"' && title.empty() && word.size() > 1)
            title = word.substr(1, word.size() - 2);
        else if (is(word, L"/B"))
            same_console = true;
        else if (is(word, L"/WAIT"))
            wait = true;
        else if (word.front() == L'/')
            return fail(L"the switch " + word + L" is not supported here");
        else
            break;
    }
    if (word.empty())
        return fail(L"no program given");
    std::wstring line = (is_batch(word) ? L"cmd.exe /K " : L"") + word + at;

    STARTUPINFOW startup{sizeof startup};
    if (!title.empty())
        startup.lpTitle = title.data();
    PROCESS_INFORMATION process;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        same_console ? 0 : CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &process)) {
        DWORD error = GetLastError();
        return fail(L"cannot run " + line + L" (error " + std::to_wstring(error) + L")");
    }
    DWORD status = 0;
    if (wait) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &status);
    }
    if (FILE *log = _wfopen(L"start.log", L"a")) {
        fwprintf(log, L"%ls  ran %ls, %ls %lu\n", GetCommandLineW(), line.c_str(),
                 wait ? L"which ended with" : L"not waited for: pid", wait ? status : process.dwProcessId);
        fclose(log);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
