#pragma once
// Socket error numbers as the Windows Sockets interface gives them, for the log and
// user-log lines that show them (10061 for a refused connection, ...).
namespace platform {

// The Windows Sockets number of an errno value; values without one are returned as
// they are.
int SocketErrorFromErrno(int error);

}  // namespace platform
