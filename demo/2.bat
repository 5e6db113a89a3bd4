@echo off
rem Sample stage 2: stands where the plug-ins would be installed.
echo Sample stage 2: the plug-ins would be installed here.
ping -n 3 127.0.0.1 >nul
rem The unattended demo pictures the console while this stage runs, then
rem writes pictured-2: until then (at most about a minute) the clearing waits.
for /l %%i in (1,1,60) do if not exist pictured-2 ping -n 2 127.0.0.1 >nul
exit
