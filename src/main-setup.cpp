// Set-up launcher for Quennix: greets the user, asks whether to install, then
// runs the three stages shipped beside it (1.bat, 2.bat, 3.exe) in order,
// reporting progress on its console. Every text is GBK (code page 936).
#include <cstdlib>
#include <cstring>
#include <windows.h>

static_assert(sizeof "安装完毕" == 9 && "安装完毕"[0] == '\xB0' && "安装完毕"[1] == '\xB2',
              "the texts must be compiled to GBK (code page 936)");

// Hands the bytes to the console as they are, at once: no buffering, no
// line-end translation, no re-encoding. A failed write changes nothing.
static void print(const char *text)
{
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
              nullptr);
}

static int start()
{
    print("正在配置环境");
    Sleep(3000);
    print("正在下载并安装python");
    std::system("start  /wait 1.bat");
    print("\n正在安装必要插件");
    std::system("start  /B /WAIT 2.bat");
    std::system("cls");
    print("正在准备安装主程序");
    std::system("start  /WAIT 3.exe");
    print("\n安装完毕");
    // The window in the foreground may be 3.exe's console window, which closes
    // a moment after 3.exe has ended: a box owned by a window gone meanwhile
    // fails to show, so the completion box then comes without an owner. A box
    // that failed returns 0 (-1 under Wine); one the user closed returns a
    // button's code (IDCANCEL for Escape under Wine), and does not come again.
    if (MessageBoxA(GetForegroundWindow(), "安装完毕", "Olvantis", MB_OK) <= 0)
        MessageBoxA(nullptr, "安装完毕", "Olvantis", MB_OK);
    return 0;
}

int main()
{
    MessageBoxA(GetForegroundWindow(), "欢迎安装Olvantis的Quennix\n本工具完全免费，请勿用于商业用途",
                "Olvantis", MB_OK);
    if (MessageBoxA(GetForegroundWindow(), "是否确认安装?\n安装时请保证网络通畅", "Quennixv1.0正式版",
                    MB_YESNO) == IDNO) {
        print("取消安装");
        return 0;
    }
    print("正在准备安装环境\n");
    Sleep(2000);
    start();
    return 0;
}
