@echo off
rem Stage 2 fixture: notes its start and end in stages.log and lasts about a second.
echo 2 start>>stages.log
ping -n 2 127.0.0.1 >nul
echo 2 end>>stages.log
exit
