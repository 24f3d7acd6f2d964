#pragma once
// Where the updater's files go on Linux, and how they are put there.
//
// The update description names files the Windows way: paths relative to the Program
// Files folder with "\" separators, programs ending in ".exe", shortcuts in ".lnk".
// Here the separators become "/", programs lose ".exe" and shortcuts are ".desktop"
// files. A path from the gateway never leads out of the folder it is meant for.
#include <string>
#include <string_view>

// A Windows-style file name as the Linux file it stands for ("corvane.exe" ->
// "corvane", "Veyrolink.lnk" -> "Veyrolink.desktop").
std::string LinuxFileName(std::string_view windowsName);

// folder (ending in '/') followed by a relative Windows-style path. "" when the path is
// empty, absolute (a drive letter or a leading separator is not allowed either), or
// has an empty, "." or ".." component: such a path could lead out of the folder.
std::string PathUnder(const std::string& folder, std::string_view windowsRelative);

// The text after the last "/" of an installer's path on the gateway, the name of its
// download; "" when that text is not a plain file name (empty, "." or "..", a "\" in
// it), so that the download cannot land outside the folder it is made in.
std::string InstallerFileName(std::string_view servInstallPath);

// Puts a copy of source at target as one atomic step: the bytes go to a new file beside
// the target, are synced and renamed over it, so a reader or an interrupted update
// sees the old file or the new one, never a mix. Missing folders are made; the result
// is executable. The source is never read through a link.
bool InstallFileAtomically(const std::string& source, const std::string& target);
// The same from a file already open (read from its start): a download is installed
// from the descriptor it was written and checked through.
bool InstallFileAtomically(int source, const std::string& target);

// Ends the running programs started from path (other than this process), as an
// installer does before it replaces a program: asked to close first (SIGTERM), ended
// (SIGKILL) when they have not after graceMs.
void EndProgramInstances(const std::string& path, int graceMs);
