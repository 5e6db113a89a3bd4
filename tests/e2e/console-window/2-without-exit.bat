@echo off
rem Stage 2 fixture of the console-window runs, without exit at its end: writes two lines to the console
rem it runs in, then lasts about three seconds, long enough for that console to
rem be read before the clearing; notes its start and end in stages.log.
echo 2 start>>stages.log
echo plug-in A installed
echo plug-in B installed
ping -n 4 127.0.0.1 >nul
echo 2 end>>stages.log
