// Recording stand-in for the platform. The script comes from the environment:
//   STANDIN_TRACE    file that receives one line per platform call
//   STANDIN_ANSWERS  comma-separated results of the successive message boxes
//                    (IDOK, 1, once the list runs out)
//   STANDIN_WINDOWS  comma-separated handles (hex, 0 for none) returned by the
//                    successive GetForegroundWindow calls (0x1001, 0x1002, ...
//                    by position once the list runs out)
// Writes go to the real standard output; Sleep and system only record.
#include "trace.h"
#include "windows.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<long> listed(const char *variable, int base)
{
    std::vector<long> values;
    const char *text = std::getenv(variable);
    while (text && *text) {
        char *end;
        values.push_back(std::strtol(text, &end, base));
        text = *end == ',' ? end + 1 : end;
        if (end == text)
            break;
    }
    return values;
}

long next(const char *variable, int base, std::size_t &calls, long fallback)
{
    const std::vector<long> values = listed(variable, base);
    const std::size_t at = calls++;
    return at < values.size() ? values[at] : fallback;
}

// How many bytes have reached standard output, when it is a regular file.
long long on_stdout()
{
    struct stat info;
    return fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : -1;
}

void record(const std::string &call)
{
    const char *path = std::getenv("STANDIN_TRACE");
    if (!path)
        std::abort();
    FILE *trace = std::fopen(path, "a");
    std::fprintf(trace, "%lld %s\n", on_stdout(), call.c_str());
    std::fclose(trace);
}

std::string handle(const void *h)
{
    char text[32] = "none";
    if (h)
        std::snprintf(text, sizeof text, "0x%lX", reinterpret_cast<unsigned long>(h));
    return text;
}

} // namespace

HWND GetForegroundWindow()
{
    static std::size_t calls;
    const long fallback = 0x1001 + static_cast<long>(calls);
    const auto window = reinterpret_cast<HWND>(next("STANDIN_WINDOWS", 16, calls, fallback));
    record("GetForegroundWindow -> " + handle(window));
    return window;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style)
{
    static std::size_t calls;
    const int answer = static_cast<int>(next("STANDIN_ANSWERS", 10, calls, 1));
    record("MessageBoxA " + handle(owner) + " " + escaped(text) + " " + escaped(caption) + " " +
           std::to_string(style) + " -> " + std::to_string(answer));
    return answer;
}

void Sleep(DWORD milliseconds)
{
    record("Sleep " + std::to_string(milliseconds));
}

HANDLE GetStdHandle(DWORD which)
{
    return which == STD_OUTPUT_HANDLE ? reinterpret_cast<HANDLE>(STDOUT_FILENO + 1) : nullptr;
}

BOOL WriteFile(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED)
{
    record("WriteFile " + escaped({static_cast<const char *>(bytes), count}));
    const ssize_t done = file ? write(reinterpret_cast<long>(file) - 1, bytes, count) : -1;
    *written = done < 0 ? 0 : static_cast<DWORD>(done);
    return done == static_cast<ssize_t>(count);
}

// Replaces the C library's system for the launcher's process: records the
// command line and runs nothing.
extern "C" int system(const char *command)
{
    record("system " + escaped(command));
    return 0;
}
