@echo off
rem Stage 1 fixture of the console-window runs: notes its start and end in
rem stages.log and lasts about three seconds, long enough to find its console
rem window beside the launcher's.
echo 1 start>>stages.log
ping -n 4 127.0.0.1 >nul
echo 1 end>>stages.log
exit
