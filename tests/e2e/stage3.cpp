// Stage 3 fixture: notes its start and end in stages.log, in its working
// directory, and lasts about a second in between; first keeps a copy of the
// launcher's output file as it stands, if there is one.
#include <cstdio>
#include <windows.h>

static void note(const char *event)
{
    if (FILE *log = std::fopen("stages.log", "a")) {
        std::fprintf(log, "%s\n", event);
        std::fclose(log);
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
