@echo off
rem Stage 1 fixture: notes its start and end in stages.log and lasts about a second.
echo 1 start>>stages.log
ping -n 2 127.0.0.1 >nul
echo 1 end>>stages.log
exit
