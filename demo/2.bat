@echo off
rem Sample stage 2: stands where the plug-ins would be installed.
echo Sample stage 2: the plug-ins would be installed here.
ping -n 3 127.0.0.1 >nul
exit
