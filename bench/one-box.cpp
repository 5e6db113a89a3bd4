// The smallest program that shows one message box, for comparing start-up.
#include <windows.h>

int main()
{
    MessageBoxA(nullptr, "Olvantis", "Olvantis", MB_OK);
    return 0;
}
