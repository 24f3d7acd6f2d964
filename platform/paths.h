#pragma once
// Roots of every tree the platform layer reads or writes. Each has a Linux default and
// can be moved (tests point them at a temporary folder) through a setter or an
// environment variable read on first use.
#include <sys/types.h>

#include <string>

namespace platform {

// Registry store, certificate store, trust store, service records.
// Env: CORVANE_STATE_ROOT, default /var/lib/corvane.
std::string StateRoot();
void SetStateRoot(const std::string& dir);

// Fake or real /sys, /proc and passwd/shadow/samba roots. Env: CORVANE_SYSFS_ROOT
// (default /sys), CORVANE_PROC_ROOT (default /proc), CORVANE_ETC_ROOT (default /etc).
std::string SysfsRoot();
void SetSysfsRoot(const std::string& dir);
std::string ProcRoot();
void SetProcRoot(const std::string& dir);
std::string EtcRoot();
void SetEtcRoot(const std::string& dir);

// The folder of the machine-wide named events (the exit event's socket) and of the
// programs' lock files: one that only root may write, so no other user can take an
// event's name first or open a lock's file. Env:
// CORVANE_EVENT_FOLDER, default /run/corvane.
std::string EventFolder();
void SetEventFolder(const std::string& dir);

// The running program's full path and its folder (with the trailing '/'). The folder
// may be moved by SetProgramFolder or the environment variable CORVANE_PROGRAM_FOLDER.
std::string ProgramPath();
std::string ProgramFolder();
// Lets tests make a temporary folder play the program folder.
void SetProgramFolder(const std::string& dir);

// Special folders. Env: CORVANE_TEMP_DIR (default /run/corvane-tmp, a place only root
// can write to: the programs make their run folders in it, see run_folder.h; a user's
// TMPDIR is not followed), CORVANE_PROGRAM_FILES (default /opt).
std::string TempFolder();        // with trailing '/'
std::string ProgramFilesFolder(); // with trailing '/'
// The runtime folder (XDG_RUNTIME_DIR) the programs give Qt when they have none that
// is theirs alone (qt_environment.h). Env: CORVANE_RUNTIME_DIR, default
// /run/corvane-runtime for root (a place only root writes), /run/user/<uid> for others.
std::string RuntimeFolder();  // without a trailing '/'
// The user whose desktop the client serves: when it runs as root on behalf of another
// user (PKEXEC_UID, SUDO_UID), that user; else the current one, with $HOME (or the
// account's home). home is "" when none is known.
struct DesktopUser {
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
  bool other = false;  // a user other than the one running this program
  std::string name;    // the account's name, "" when unknown
};
DesktopUser FindDesktopUser();
// The desktop user's home, with trailing '/' ("" when none is known). Env:
// CORVANE_HOME_DIR overrides it.
std::string UserHomeFolder();

// The desktop folder, with trailing '/'. Env: CORVANE_DESKTOP_DIR, else XDG_DESKTOP_DIR,
// else the user's home folder's Desktop.
std::string DesktopFolder();

}  // namespace platform
