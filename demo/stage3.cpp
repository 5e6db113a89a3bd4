// Sample stage 3: stands where the tool's own installer would run.
#include <cstdio>
#include <windows.h>

int main()
{
    std::puts("Sample stage 3: the tool's installer would run here.");
    Sleep(2000);
    return 0;
}
