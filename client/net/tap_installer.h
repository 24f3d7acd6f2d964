#pragma once
// Runs the virtual adapter's installer tool from the program's folder (start-up has
// made it the current directory): install, enable and remove the "tap0901" adapter.
#include <cstdint>

constexpr const char* kTapInstallCommand = "driver\\tapinstall.exe install driver\\OemWin2k.inf tap0901";
constexpr const char* kTapEnableCommand = "driver\\tapinstall.exe enable tap0901";
constexpr const char* kTapRemoveCommand = "driver\\tapinstall.exe remove tap0901";
// Command lines are copied into a buffer of this many units, terminator included.
constexpr int kToolCommandLineSize = 260;

// How long a run of the tool is awaited. A tool that has not ended by then is ended
// and the run counts as failed, so a hanging tool cannot hang the client.
constexpr uint32_t kTapToolWaitLimitMs = 120000;
// The limit in force (tests shorten it).
extern uint32_t tapToolWaitLimitMs;

// 1 when the tool ended with exit code 0, else 0.
uint32_t InstallTapDriver();
uint32_t EnableTapDevice();
uint32_t RemoveTapDriver();

// Runs one tool command line: 1 when it ended with exit code 0 within the limit.
uint32_t RunTapTool(const char* commandLine);
