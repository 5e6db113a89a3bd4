@echo off
rem Stage 2 fixture of the console-window runs: writes two lines to the console
rem it runs in, then waits until the scenario has read that console and says so
rem in read-2 (for at most about a minute), so that the clearing never comes
rem first; notes its start and end in stages.log.
echo 2 start>>stages.log
echo plug-in A installed
echo plug-in B installed
for /l %%i in (1,1,60) do if not exist read-2 ping -n 2 127.0.0.1 >nul
echo 2 end>>stages.log
exit
