// Keeps Wine's desktop process up between the benchmark's runs, as a desktop
// always is on Windows: without a program attached, Wine ends it a moment
// after each run and starts it again for the next run's first window.
#include <windows.h>

int main()
{
    GetDesktopWindow();
    Sleep(INFINITE);
}
