#pragma once
// The updater program below its window: the options, the update description and the
// modules it makes due, and the order of start-up. The window layer (the progress
// dialog and the message boxes) comes in through UpdateUi.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/run_folder.h"
#include "updater/cmd_line_info.h"

class XmlDoc;

// Exit codes of the program.
constexpr int kExitGoOn = 0;
constexpr int kExitHandedOver = 1;  // the temporary copy updates the updater
constexpr int kExitClientNotStarted = -1;
constexpr int kExitBadSignature = -2;

// What a run by hand learns on standard error when its options name no gateway.
inline constexpr char kUpdaterUsageLine[] =
    "no gateway given: Update -server <host> -port <port> [-session <session id>] [-type <language flag>] "
    "[-openResourcePage <open type>] (or -hostname <https URL> for -server and -port); the client starts it "
    "so before each login";
// And a run by another user than root, which could install nothing.
inline constexpr char kUpdaterMustRunAsRootLine[] =
    "must run as root: it installs the client's programs; the client starts it so before each login";

// The module name that marks the updater itself.
inline constexpr char kUpdaterModuleName[] = "QuorixUpdateModule";
inline constexpr char kUpdateDescriptionFile[] = "sslvpn_update.xml";
inline constexpr char kUpdateDescriptionPath[] = "/sslvpn/xml/sslvpn_update.xml";
// Relative to the Program Files folder, in the description's own style.
inline constexpr char kClientProgram[] = "Veyrolink\\SSLVPN Client\\corvane.exe";
inline constexpr char kUpdaterUninstaller[] = "Veyrolink\\Update\\uninst.exe";
inline constexpr char kSiblingUninstaller[] = "Quorix\\Pellmoor\\uninstall.exe";
inline constexpr char kOldStyleUpdater[] = "Quorix\\Update\\Update.exe";
inline constexpr char kUpdaterCopy[] = "UD.exe";
// The name of each run's private folder in the temporary folder, before its random part.
inline constexpr char kRunFolderPrefix[] = "update-";
inline constexpr char kUpdaterShortcut[] = "Veyrolink.lnk";
inline constexpr char kClientShortcut[] = "SSLVPN Client.lnk";

// One entry of the update description, its texts as they stand.
struct CUpdateModule {
  virtual ~CUpdateModule() = default;
  std::string ModuleName;
  std::string ModulePath;
  std::string Size;
  std::string Version;
  std::string ServInstallPath;
};

// Where the updater looks and what it starts. System() gives the real folders and
// process starts; tests replace parts of it.
struct UpdateEnvironment {
  std::string programFiles;   // with a trailing '/'
  std::string tempFolder;     // where each run makes its private folder; trailing '/'
  std::string desktopFolder;  // the desktop user's, with a trailing '/'; changed only as that user
  std::string selfPath;       // the running program's file
  // Starts a program as RunProcessElevated does; true when it started. A session goes
  // in the program's environment, never on its command line (platform/session_handoff.h).
  // With wait the exit code goes to *exitCode (may be null).
  std::function<bool(const std::string& program, const std::string& parameters, const std::string& session,
                      bool wait, uint32_t* exitCode)>
      run;
  std::function<int(const std::string& path, std::string* version)> productVersion;
  // Ends the process at once (the updater path of the worker).
  std::function<void(int code)> endProcess;

  static UpdateEnvironment System();
};

// What the window layer does for the program.
struct UpdateUi {
  // Shows a message box with the string's text (OK, no icon) and waits for it.
  std::function<void(uint32_t stringId)> messageBox;
  // Runs the progress dialog with its worker; returns the status that closed it.
  std::function<int(class CQuorixUpdateApp& app)> runProgressDialog;
};

class CQuorixUpdateApp {
 public:
  explicit CQuorixUpdateApp(UpdateEnvironment environment);

  // The whole run: the options of argv, the description, the dialog or the client's
  // restart. Returns the process exit code.
  int InitInstance(const std::vector<std::string>& argv, const std::string& rawCommandLine, UpdateUi& ui);

  // Fetches the description and lists the due modules: 0 (also for a description
  // that lists nothing or is no XML), -1 when it could not be fetched, or
  // kExitHandedOver when the temporary copy was started to update the updater.
  int CheckUpdate();
  // The due modules of a loaded description (the part of CheckUpdate after the
  // download). Same results.
  int SelectModules(XmlDoc& description);

  // "https://<server>:<port><path>", an IPv6 literal put in brackets.
  std::string ServerUrl(const std::string& path) const;
  // The header line that carries the session to the gateway with each request, empty
  // without a session.
  std::string SessionCookieHeader() const;

  // The folder of this run's downloads, made on first use (null when none can be made):
  // the temporary copy takes over the private folder it was started from, any other
  // run makes one of its own in the temporary folder, removed when the run ends.
  platform::RunFolder* WorkFolder();
  // True when this run is the temporary copy of the updater.
  bool IsCopy() const;

  CQXCmdLineInfo m_cmdInfo;
  std::vector<std::unique_ptr<CUpdateModule>> m_modules;
  UpdateEnvironment m_env;

 private:
  // The self-update step: true when the copy was started (the run then ends).
  bool HandOverToCopy();
  void PrepareCopyRun();

  std::unique_ptr<platform::RunFolder> m_workFolder;
};

// The client's command line for a restart: all five values with a session of 32
// characters or more, else server and port only. The session's place holds
// platform::kSessionPlaceholder: the session itself goes in the environment.
std::string ClientRestartParameters(const CQXCmdLineInfo& options);
// The session the client restart hands over (none when the parameters do not name it).
std::string ClientRestartSession(const CQXCmdLineInfo& options);
// The client's command line after a run that installed nothing (a session was given).
std::string ClientParametersWithSession(const CQXCmdLineInfo& options);
// The command line of an updater this one starts (its copy, the new updater): the
// options but the session, which goes in the environment.
std::string UpdaterParameters(const CQXCmdLineInfo& options);
