#include "updater/update_worker.h"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <vector>

#include "common/http/file_trust.h"
#include "platform/desktop.h"
#include "platform/run_folder.h"
#include "updater/format_text.h"
#include "updater/module_files.h"
#include "updater/update_app.h"
#include "updater/update_log.h"
#include "updater/update_progress.h"

namespace {

constexpr uint32_t kHttpOk = 200;

int32_t Clamp32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Downloads one installer into a new file of the run's private folder. The file is
// handed back open only when the whole body of a 200 reply arrived; it is then checked
// and installed through that descriptor, so nothing that stands at its name meanwhile
// (an older download, another file) can pass for it.
platform::UniqueFd Download(ProgressHttpClient& http, const std::string& url, platform::RunFolder* folder,
                            const std::string& name, const std::string& header) {
  if (!folder || name.empty()) return {};
  platform::UniqueFd file = folder->CreateFile(name, 0600);
  if (!file.valid()) return {};
  bool complete = false;
  if (http.SetUrl(url)) {
    http.m_strVerb = "GET";
    uint32_t size = 0;
    int descriptor = file.get();
    const bool ok = http.SendRequest(&descriptor, &size, header.empty() ? nullptr : header.c_str(),
                                     static_cast<uint32_t>(header.size()), nullptr, 0,
                                     &InternetHttpClient::OnDataToDescriptor) == 1;
    uint32_t status = 0;
    complete = ok && http.QueryStatusCode(&status) && status == kHttpOk;
  }
  http.Close();
  if (!complete) return {};
  return file;
}

// Where a download lies, for the log.
std::string DownloadPath(CQuorixUpdateApp& app, const std::string& name) {
  platform::RunFolder* folder = app.WorkFolder();
  return (folder ? folder->path() : app.m_env.tempFolder) + name;
}

// The callers' rule of the signature check, with its log line on refusal. A download
// that did not arrive is a missing file.
bool SignatureAccepted(const platform::UniqueFd& file, const std::string& path) {
  int32_t trust = kTrustErrorFileNotFound;
  uint32_t signer = 0;
  if (file.valid() && CheckDownloadedFile(file.get(), &trust, &signer)) return true;
  UpdateLogError(kVerifyCertFailedFormat, path.c_str(), static_cast<unsigned>(trust), signer);
  return false;
}

bool Install(const platform::UniqueFd& file, const std::string& target, const std::string& modulePath) {
  if (!target.empty()) {
    EndProgramInstances(target, kProgramCloseGraceMs);
    if (InstallFileAtomically(file.get(), target)) return true;
  }
  UpdateLogError("Install failed: %s",
                 platform::LogSafeText(target.empty() ? modulePath : target, kLoggedTextBytes).c_str());
  return false;
}

// An installed updater is started only when it is of the version the description
// promised: else it would find itself due again and hand over to a copy of itself
// without end.
bool IsPromisedVersion(const UpdateEnvironment& env, const std::string& target, const std::string& version) {
  std::string installed;
  if (env.productVersion(target, &installed) == 0 && installed == version) return true;
  UpdateLogError("Installed updater is not version %s", platform::LogSafeText(version, kLoggedTextBytes).c_str());
  return false;
}

int32_t UpdaterPath(CQuorixUpdateApp& app, const CUpdateModule& module, const StatusPoster& post) {
  const UpdateEnvironment& env = app.m_env;
  const CQXCmdLineInfo& o = app.m_cmdInfo;
  const std::string name = InstallerFileName(module.ServInstallPath);
  platform::UniqueFd file;
  {
    ProgressHttpClient http(post);
    file = Download(http, app.ServerUrl(module.ServInstallPath), app.WorkFolder(), name, "");
  }
  if (!SignatureAccepted(file, DownloadPath(app, name))) {
    post(kStatusBadSignature, 0);
    return kStatusBadSignature;
  }
  const std::string target = PathUnder(env.programFiles, module.ModulePath);
  bool startNewUpdater = true;
  if (IsNewStyleUpdaterPackage(module.Version)) {
    UpdateLogInfo("Update to new version");
  } else {
    platform::RemoveDesktopUserFile(env.desktopFolder + LinuxFileName(kClientShortcut));
    if (!o.session.empty()) {
      UpdateLogInfo("Update to old version with session");
    } else {
      UpdateLogInfo("Update to old version, without session");
      startNewUpdater = false;
    }
  }
  // An updater that could not be put in place fails the update as a refused one does.
  if (!Install(file, target, module.ModulePath)) {
    post(kStatusBadSignature, 0);
    return kStatusBadSignature;
  }
  if (!startNewUpdater) {
    env.run(PathUnder(env.programFiles, kOldStyleUpdater),
            FormatText("/server %s /port %u /type %u ", o.server.c_str(), static_cast<unsigned>(o.port),
                       static_cast<unsigned>(o.type)),
            "", false, nullptr);
  } else if (IsPromisedVersion(env, target, module.Version)) {
    env.run(target, UpdaterParameters(o), o.session, false, nullptr);
  }
  env.endProcess(kExitGoOn);
  return kStatusDone;
}

}  // namespace

int32_t ProgressHttpClient::OnDataToDescriptor(int32_t stage, const void* data, uint32_t size) {
  const int32_t r = InternetHttpClient::OnDataToDescriptor(stage, data, size);
  if (r == 0 && stage == kSinkData && post_) post_(kStatusBlock, static_cast<int32_t>(size));
  return r;
}

bool IsNewStyleUpdaterPackage(const std::string& version) {
  int a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(version.c_str(), "%d,%d,%d,%d", &a, &b, &c, &d) != 4) return true;
  const int64_t v = (int64_t{a} << 24) + (int64_t{b} << 16) + (int64_t{c} << 8) + d;
  if (a == 7) return v > 0x07010B00;
  if (a == 8) return v > 0x08010400;
  return true;
}

int32_t UpdateThreadProc(CQuorixUpdateApp& app, const StatusPoster& post) {
  const UpdateEnvironment& env = app.m_env;
  post(kStatusRange, 100);
  post(kStatusPosition, 50);
  int64_t total = 0;
  for (const auto& module : app.m_modules) {
    if (module->ModuleName == kUpdaterModuleName) {
      // The updater's own entry wins: the other modules are not installed by this run.
      return UpdaterPath(app, *module, post);
    }
    total += StrToInt(module->Size);
  }
  post(kStatusPosition, 100);
  post(kStatusDownloadTotal, Clamp32(total));

  const std::string header = app.SessionCookieHeader();
  std::vector<platform::UniqueFd> downloads;
  {
    ProgressHttpClient http(post);
    for (const auto& module : app.m_modules) {
      downloads.push_back(Download(http, app.ServerUrl(module->ServInstallPath), app.WorkFolder(),
                                   InstallerFileName(module->ServInstallPath), header));
    }
  }

  const int32_t steps = Clamp32(2 * static_cast<int64_t>(app.m_modules.size()));
  post(kStatusInstallSteps, steps);
  int32_t step = 0;
  for (size_t i = 0; i < app.m_modules.size(); ++i) {
    const CUpdateModule& module = *app.m_modules[i];
    post(kStatusInstallPosition, ++step);
    // A module that could not be put in place fails the update as a refused one does:
    // what follows it is not installed and the client is not started.
    if (!SignatureAccepted(downloads[i], DownloadPath(app, InstallerFileName(module.ServInstallPath))) ||
        !Install(downloads[i], PathUnder(env.programFiles, module.ModulePath), module.ModulePath)) {
      post(kStatusBadSignature, 0);
      return kStatusBadSignature;
    }
    post(kStatusInstallPosition, ++step);
  }

  const std::string sibling = PathUnder(env.programFiles, kSiblingUninstaller);
  if (::access(sibling.c_str(), F_OK) == 0) {
    uint32_t code = 0;
    env.run(sibling, " /S ", "", true, &code);
  }
  app.m_modules.clear();

  const bool started = env.run(PathUnder(env.programFiles, kClientProgram), ClientRestartParameters(app.m_cmdInfo),
                               ClientRestartSession(app.m_cmdInfo), false, nullptr);
  const int32_t final = started ? kStatusDone : kStatusClientNotStarted;
  post(final, 0);
  return final;
}
