; The benchmark's peer: a Nullsoft installer doing the launcher's job (the same
; boxes, pauses, texts and command lines), built with makensis and measured
; beside it. It runs silent, so it shows no window of its own besides the
; boxes, and it writes its texts to a console that it opens itself, as the
; launcher writes them to the console it starts with.
;
; Built with CARRIED defined (makensis -DCARRIED), it is the peer of the
; bundle, in the form a maker ships: the stages inside it, unpacked into the
; folder that it makes for itself under the temporary folder (the one its
; plug-ins go to), run there and removed with it when it ends.
Unicode true
Target amd64-unicode
!include LogicLib.nsh

Name "Quennix"
Caption "Olvantis"
!ifdef CARRIED
    OutFile "peer-carrying.exe"
!else
    OutFile "peer.exe"
!endif
RequestExecutionLevel user
SilentInstall silent

!macro Print text
    StrLen $2 "${text}"
    System::Call 'kernel32::WriteConsoleW(p r1, w "${text}", i r2, *i .r3, p 0)'
!macroend

Section
!ifdef CARRIED
    InitPluginsDir
    SetOutPath "$PLUGINSDIR"
    File 1.bat 2.bat 3.exe
!else
    SetOutPath "$EXEDIR"
!endif
    System::Call 'kernel32::AllocConsole()'
    System::Call 'kernel32::GetStdHandle(i -11) p .r1'
    MessageBox MB_OK "欢迎安装Olvantis的Quennix$\n本工具完全免费，请勿用于商业用途"
    ; MessageBox always takes the installer's caption; this box has its own.
    System::Call 'user32::MessageBoxW(p $HWNDPARENT, w "是否确认安装?$\n安装时请保证网络通畅", w "Quennixv1.0正式版", i 4) i .r0'
    ${If} $0 = 7
        !insertmacro Print "取消安装"
        Quit
    ${EndIf}
    !insertmacro Print "正在准备安装环境$\n"
    Sleep 2000
    !insertmacro Print "正在配置环境"
    Sleep 3000
    !insertmacro Print "正在下载并安装python"
    ExecWait '"$SYSDIR\cmd.exe" /c start  /wait 1.bat'
    !insertmacro Print "$\n正在安装必要插件"
    ExecWait '"$SYSDIR\cmd.exe" /c start  /B /WAIT 2.bat'
    ExecWait '"$SYSDIR\cmd.exe" /c cls'
    !insertmacro Print "正在准备安装主程序"
    ExecWait '"$SYSDIR\cmd.exe" /c start  /WAIT 3.exe'
    !insertmacro Print "$\n安装完毕"
    MessageBox MB_OK "安装完毕"
SectionEnd
