@echo off
rem Sample stage 1: stands where Python would be downloaded and installed.
echo Sample stage 1: Python would be downloaded and installed here.
ping -n 3 127.0.0.1 >nul
exit
