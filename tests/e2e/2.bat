@echo off
rem Stage 2 fixture: notes its start and end in stages.log and lasts about three seconds,
rem long enough for its console to be read before the clearing;
rem first keeps a copy of the launcher's output file as it stands, if there is one.
if exist output copy /b output output-at-2 >nul
echo 2 start>>stages.log
ping -n 4 127.0.0.1 >nul
echo 2 end>>stages.log
exit
