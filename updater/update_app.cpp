/*
 * Runs one update check for the client. InitInstance parses the command line, CheckUpdate
 * downloads the update description into a private work folder, and SelectModules lists the modules
 * whose installed version differs; the progress dialog then installs them. All outside effects
 * (folders, starting programs, reading versions) go through UpdateEnvironment, which System()
 * wires to the real platform. When the updater itself must change, the running program installs a
 * copy of itself into the work folder and hands over to it. The copy, recognised by its file name,
 * adopts that folder, removes the old shortcut and runs the uninstaller before continuing.
 */
#include "updater/update_app.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/http/elevated_process.h"
#include "common/http/internet_http_client.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "platform/session_handoff.h"
#include "platform/terminal_line.h"
#include "platform/text.h"
#include "updater/file_version.h"
#include "updater/format_text.h"
#include "updater/module_files.h"
#include "updater/update_log.h"
#include "updater/update_strings.h"
#include "updater/xml_doc.h"

namespace {

constexpr uint16_t kEnglish = 1033;
// A session of at least this length is passed on when the client is restarted; a shorter one
// restarts it with only server and port.
constexpr size_t kFullSessionLength = 32;

std::string Narrow(const std::u16string& s) { return platform::Utf16ToUtf8(s); }

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Keeps the trailing '/', so a file name can be appended directly; "./" when the path has no
  // '/'.
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

UpdateEnvironment UpdateEnvironment::System() {
  UpdateEnvironment env;
  env.programFiles = platform::ProgramFilesFolder();
  env.tempFolder = platform::TempFolder();
  env.desktopFolder = platform::DesktopFolder();
  env.selfPath = platform::ProgramPath();
  env.run = [](const std::string& program, const std::string& parameters, const std::string& session, bool wait,
               uint32_t* exitCode) {
    platform::StartExtras extras;
    extras.environment = platform::SessionEnvironment(session);
    // The session reaches the started program through its environment, never its command line. A
    // return of 1 from RunProcessElevated counts as success, and empty parameters are passed as
    // null.
    return RunProcessElevated(program, parameters.empty() ? nullptr : parameters.c_str(), wait, exitCode, extras) == 1;
  };
  env.productVersion = GetFileProductVersion;
  env.endProcess = [](int code) { std::exit(code); };
  return env;
}

std::string ClientRestartParameters(const CQXCmdLineInfo& o) {
  if (o.session.size() >= kFullSessionLength) return ClientParametersWithSession(o);
  return FormatText("%s %u ", o.server.c_str(), static_cast<unsigned>(o.port));
}

std::string ClientRestartSession(const CQXCmdLineInfo& o) {
  return o.session.size() >= kFullSessionLength ? o.session : std::string();
}

std::string ClientParametersWithSession(const CQXCmdLineInfo& o) {
  // The session's position holds platform::kSessionPlaceholder, not the session itself, which
  // travels separately as run's session argument.
  return FormatText("%s %u %s %u %u ", o.server.c_str(), static_cast<unsigned>(o.port), platform::kSessionPlaceholder,
                    static_cast<unsigned>(o.type), static_cast<unsigned>(o.openResourcePage));
}

std::string UpdaterParameters(const CQXCmdLineInfo& o) {
  // Carries no session; HandOverToCopy hands it to the copy through run's session argument.
  return FormatText("-server %s -port %u -type %u -openResourcePage %u", o.server.c_str(),
                    static_cast<unsigned>(o.port), static_cast<unsigned>(o.type),
                    static_cast<unsigned>(o.openResourcePage));
}

CQuorixUpdateApp::CQuorixUpdateApp(UpdateEnvironment environment) : m_env(std::move(environment)) {}

std::string CQuorixUpdateApp::ServerUrl(const std::string& path) const {
  const std::string& server = m_cmdInfo.server;
  const bool ipv6 = server.find(':') != std::string::npos &&
                    !(server.find('[') != std::string::npos && server.find(']') != std::string::npos);
  return FormatText(ipv6 ? "https://[%s]:%d%s" : "https://%s:%d%s", server.c_str(), m_cmdInfo.port, path.c_str());
}

std::string CQuorixUpdateApp::SessionCookieHeader() const {
  // Empty when there is no session, and CheckUpdate then sends no header at all.
  return m_cmdInfo.session.empty() ? "" : "Cookie: Quorix_SSLID=" + m_cmdInfo.session;
}

int CQuorixUpdateApp::InitInstance(const std::vector<std::string>& argv, const std::string& rawCommandLine,
                                   UpdateUi& ui) {
  // Sockets need no start-up here, so the socket failure box never shows.
  UpdateLogOpen(FolderOf(m_env.selfPath) + "update.log");
  UpdateLogDebug("GetCommandLine is %s", platform::LogSafeText(rawCommandLine, kLoggedTextBytes).c_str());
  // A parse failure shows the box but does not end the run; the empty-server test below decides
  // whether to stop.
  if (m_cmdInfo.ParseCommandLine(argv) != 0) {
    UpdateLogError("Parse command parameter failed");
    ui.messageBox(kStrInvalidParameter);
  }
  // type 0 switches the strings to English (1033).
  if (m_cmdInfo.type == 0) SetUpdateLanguage(kEnglish);
  if (m_cmdInfo.server.empty()) {
    // The box says only that a parameter is wrong: the terminal says which.
    platform::TerminalLine(kUpdaterUsageLine);
    UpdateLogError("Invalid parameter");
    ui.messageBox(kStrInvalidParameter);
    return kExitGoOn;
  }
  const int checked = CheckUpdate();
  // Returned unchanged as the exit code, before any box, once the copy has been started.
  if (checked == kExitHandedOver) return kExitHandedOver;
  if (checked != 0) {
    UpdateLogError("CheckUpdate error!");
    ui.messageBox(kStrUpdateFailed);
    return kExitGoOn;
  }
  // With modules to install, the dialog's result is the exit code. Otherwise the client is
  // restarted only when a session was given.
  if (!m_modules.empty()) return ui.runProgressDialog(*this);
  if (m_cmdInfo.session.empty()) return kExitGoOn;
  m_env.run(PathUnder(m_env.programFiles, kClientProgram), ClientParametersWithSession(m_cmdInfo), m_cmdInfo.session,
            false, nullptr);
  return kExitGoOn;
}

// Decided by file name alone: the running file is the copy when its name equals the Linux name of
// kUpdaterCopy.
bool CQuorixUpdateApp::IsCopy() const { return FileNameOf(m_env.selfPath) == LinuxFileName(kUpdaterCopy); }

platform::RunFolder* CQuorixUpdateApp::WorkFolder() {
  // Made once and cached. A failure leaves it null, so each later call tries again. The copy
  // adopts the folder it runs from; the original, or a copy whose folder cannot be adopted, makes
  // a fresh folder under the temporary folder.
  if (m_workFolder) return m_workFolder.get();
  if (IsCopy()) m_workFolder = platform::RunFolder::Adopt(FolderOf(m_env.selfPath));
  if (!m_workFolder) m_workFolder = platform::RunFolder::Make(m_env.tempFolder, kRunFolderPrefix);
  if (!m_workFolder) UpdateLogError("No private folder in the temporary folder %s: %d", m_env.tempFolder.c_str(), errno);
  return m_workFolder.get();
}

namespace {

// The description's download, refused (the request fails and the partial file goes) as
// soon as it is announced or grows larger than the XML reader takes.
class DescriptionHttpClient : public InternetHttpClient {
 public:
  // At kSinkBegin, data holds the announced length as a 32-bit value copied in memory order, and a
  // missing or short one counts as 0. Each chunk is checked against the room left before it is
  // added, so received_ never passes kMaxXmlFileBytes.
  int32_t OnDataToFile(int32_t stage, const void* data, uint32_t size) override {
    if (stage == kSinkBegin) {
      received_ = 0;
      uint32_t length = 0;
      if (data && size >= sizeof length) std::memcpy(&length, data, sizeof length);
      if (length > kMaxXmlFileBytes) return kHttpErrorReplyTooLarge;
    } else if (stage == kSinkData) {
      if (size > kMaxXmlFileBytes - received_) return kHttpErrorReplyTooLarge;
      received_ += size;
    }
    return InternetHttpClient::OnDataToFile(stage, data, size);
  }

 private:
  size_t received_ = 0;
};

}  // namespace

int CQuorixUpdateApp::CheckUpdate() {
  if (m_env.programFiles.empty()) {
    UpdateLogError("SHGetSpecialFolderPath error: %d", errno);
    return -1;
  }
  // The work folder must exist first, because the description is written inside it.
  platform::RunFolder* folder = WorkFolder();
  if (!folder) return -1;
  const std::string url = ServerUrl(kUpdateDescriptionPath);
  const std::string local = folder->File(kUpdateDescriptionFile);
  const std::string header = SessionCookieHeader();
  bool fetched = false;
  {
    // The client lives only in this block and is closed before the downloaded file is parsed.
    DescriptionHttpClient http;
    if (http.SetUrl(url)) {
      http.m_strVerb = "GET";
      uint32_t size = 0;
      // OnDataToFile is virtual, so calls through this member pointer reach
      // DescriptionHttpClient's override and its size limit.
      fetched = http.SendRequest(const_cast<char*>(local.c_str()), &size, header.empty() ? nullptr : header.c_str(),
                                 static_cast<uint32_t>(header.size()), nullptr, 0,
                                 &InternetHttpClient::OnDataToFile) == 1;
    }
    http.Close();
  }
  if (!fetched) {
    UpdateLogError("HttpDownload error!");
    return -1;
  }
  XmlDoc description;
  description.LoadFile(local);
  return SelectModules(description);
}

int CQuorixUpdateApp::SelectModules(XmlDoc& doc) {
  doc.ResetPosition();
  // A description without Modules counts as up to date: 0 with nothing chosen.
  if (!doc.FindElement(u"Modules")) return 0;
  doc.EnterElement();
  while (doc.FindElement(u"Module")) {
    doc.EnterElement();
    auto module = std::make_unique<CUpdateModule>();
    std::string* fields[] = {&module->ModuleName, &module->ModulePath, &module->Size, &module->Version,
                             &module->ServInstallPath};
    const char16_t* names[] = {u"ModuleName", u"ModulePath", u"Size", u"Version", u"ServInstallPath"};
    for (size_t i = 0; i < 5; ++i) {
      // Each child is looked for after the one found before it.
      if (doc.FindElement(names[i])) *fields[i] = Narrow(doc.GetText());
    }
    doc.LeaveElement();

    const std::string installed = PathUnder(m_env.programFiles, module->ModulePath);
    if (installed.empty()) {
      // A path that could lead out of the program folder is never installed.
      UpdateLogError("Invalid module path: %s", platform::LogSafeText(module->ModulePath, kLoggedTextBytes).c_str());
      continue;
    }
    std::string version;
    // A module is skipped only when the installed file's version can be read and equals the
    // description's text exactly; a file without a version note is updated.
    if (m_env.productVersion(installed, &version) == 0 && version == module->Version) continue;
    if (module->ModuleName == kUpdaterModuleName) {
      // Without its own path the updater cannot copy itself; break keeps the modules chosen so far
      // and ignores the rest.
      if (m_env.selfPath.empty()) break;
      if (!IsCopy()) {
        // On success the original stops here. On failure, break keeps the modules already chosen
        // and drops the updater module and every module after it.
        if (HandOverToCopy()) return kExitHandedOver;
        break;
      }
      // In the copy, the updater module is kept, after the old installation's shortcut and
      // uninstaller have been dealt with.
      PrepareCopyRun();
    }
    m_modules.push_back(std::move(module));
  }
  return 0;
}

bool CQuorixUpdateApp::HandOverToCopy() {
  UpdateLogInfo("Update vpn update program");
  // The copy runs as root from this run's private folder, where nobody else can put
  // anything beside it (a "qt.conf", a plugin) or in its place; the folder, with the
  // copy's downloads and log, is the copy's from now on.
  platform::RunFolder* folder = WorkFolder();
  // Named with the Linux form of kUpdaterCopy, so IsCopy recognises it when it runs.
  const std::string copy = folder ? folder->File(LinuxFileName(kUpdaterCopy)) : std::string();
  if (copy.empty() || !InstallFileAtomically(m_env.selfPath, copy) ||
      !m_env.run(copy, UpdaterParameters(m_cmdInfo), m_cmdInfo.session, false, nullptr)) {
    // The client would end on the hand-over and nothing would replace the updater.
    UpdateLogError("The updater's copy could not be started: %s", copy.c_str());
    return false;
  }
  // Reached only after the copy has started, so folder cannot be null here.
  folder->Keep();
  return true;
}

void CQuorixUpdateApp::PrepareCopyRun() {
  // The shortcut is removed, then the uninstaller is run with " /S " and waited for. Its exit code
  // is read but not acted on, and no session is passed to it.
  platform::RemoveDesktopUserFile(m_env.desktopFolder + LinuxFileName(kUpdaterShortcut));
  uint32_t code = 0;
  m_env.run(PathUnder(m_env.programFiles, kUpdaterUninstaller), " /S ", "", true, &code);
}
