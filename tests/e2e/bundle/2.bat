@echo off
rem Stage 2 fixture of the bundle's runs: as console-window\2.bat, but it waits
rem for the file READ_2 names, and its notes, each with its working directory,
rem go to the file STAGES_LOG names.
echo 2 start %CD%>>"%STAGES_LOG%"
echo plug-in A installed
echo plug-in B installed
for /l %%i in (1,1,60) do if not exist "%READ_2%" ping -n 2 127.0.0.1 >nul
echo 2 end %CD%>>"%STAGES_LOG%"
exit
