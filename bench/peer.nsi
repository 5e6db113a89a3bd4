; The benchmark's peer: a Nullsoft installer doing the launcher's job (the same
; boxes, pauses and command lines), built with makensis and measured beside it.
; It runs silent, so it shows no window of its own besides the boxes; its
; progress texts go to DetailPrint, which a silent installer drops.
Unicode true
Target amd64-unicode
!include LogicLib.nsh

Name "Quennix"
Caption "Olvantis"
OutFile "peer.exe"
RequestExecutionLevel user
SilentInstall silent

Section
    SetOutPath "$EXEDIR"
    MessageBox MB_OK "欢迎安装Olvantis的Quennix$\n本工具完全免费，请勿用于商业用途"
    ; MessageBox always takes the installer's caption; this box has its own.
    System::Call 'user32::MessageBoxW(p $HWNDPARENT, w "是否确认安装?$\n安装时请保证网络通畅", w "Quennixv1.0正式版", i 4) i .r0'
    ${If} $0 = 7
        DetailPrint "取消安装"
        Quit
    ${EndIf}
    DetailPrint "正在准备安装环境"
    Sleep 2000
    DetailPrint "正在配置环境"
    Sleep 3000
    DetailPrint "正在下载并安装python"
    ExecWait '"$SYSDIR\cmd.exe" /c start  /wait 1.bat'
    DetailPrint "正在安装必要插件"
    ExecWait '"$SYSDIR\cmd.exe" /c start  /B /WAIT 2.bat'
    ExecWait '"$SYSDIR\cmd.exe" /c cls'
    DetailPrint "正在准备安装主程序"
    ExecWait '"$SYSDIR\cmd.exe" /c start  /WAIT 3.exe'
    DetailPrint "安装完毕"
    MessageBox MB_OK "安装完毕"
SectionEnd
