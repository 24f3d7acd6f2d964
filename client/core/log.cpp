#include "client/core/log.h"

// Placeholder until the log writer lands: lines are swallowed.
void OpenLogFiles(const std::string&) {}
void CloseLogFiles() {}
void WriteLog(int, const char*, va_list) {}
void LogError(const char*, ...) {}
void LogInfo(const char*, ...) {}
void LogUser(const char*, ...) {}
