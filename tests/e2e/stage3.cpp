// Stage 3 fixture: notes its start and end in stages.log, in its working
// directory, and lasts about a second in between; first keeps a copy of the
// launcher's output file as it stands, if there is one. When STAGES_LOG names
// a file, the notes go there instead, each with the working directory after
// it, as the bundle's stage fixtures note theirs (the bundle removes its
// folder when the launcher ends).
#include <cstdio>
#include <cstdlib>
#include <windows.h>

static void note(const char *event)
{
    const char *log = std::getenv("STAGES_LOG");
    char folder[MAX_PATH] = "";
    if (log)
        GetCurrentDirectoryA(MAX_PATH, folder);
    if (FILE *file = std::fopen(log ? log : "stages.log", "a")) {
        std::fprintf(file, log ? "%s %s\n" : "%s\n", event, folder);
        std::fclose(file);
    }
}

int main()
{
    CopyFileA("output", "output-at-3", FALSE);
    note("3 start");
    Sleep(1000);
    note("3 end");
    return 0;
}
