@echo off
rem Stage 1 fixture of the bundle's runs: as console-window\1.bat, but its
rem notes, each with its working directory, go to the file STAGES_LOG names,
rem since the bundle removes its folder when the launcher ends.
echo 1 start %CD%>>"%STAGES_LOG%"
ping -n 4 127.0.0.1 >nul
echo 1 end %CD%>>"%STAGES_LOG%"
exit
