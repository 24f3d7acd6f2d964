#include "updater/update_worker.h"

#include <unistd.h>

#include <cstdio>
#include <limits>

#include "common/http/file_trust.h"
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

// Downloads one installer to local. A file is left there only when the whole body of
// a 200 reply arrived: whatever lay at the path before is gone first, so neither a
// failed download nor an older file of the same name can pass for this one.
void Download(ProgressHttpClient& http, const std::string& url, const std::string& local,
              const std::string& header) {
  if (local.empty()) return;
  ::unlink(local.c_str());
  if (http.SetUrl(url)) {
    http.m_strVerb = "GET";
    uint32_t size = 0;
    const bool ok = http.SendRequest(const_cast<char*>(local.c_str()), &size,
                                     header.empty() ? nullptr : header.c_str(),
                                     static_cast<uint32_t>(header.size()), nullptr, 0,
                                     &InternetHttpClient::OnDataToFile) == 1;
    uint32_t status = 0;
    if (!ok || !http.QueryStatusCode(&status) || status != kHttpOk) ::unlink(local.c_str());
  }
  http.Close();
}

// The callers' rule of the signature check, with its log line on refusal.
bool SignatureAccepted(const std::string& local) {
  int32_t trust = 0;
  uint32_t signer = 0;
  if (CheckDownloadedFile(local, &trust, &signer)) return true;
  UpdateLogError(kVerifyCertFailedFormat, local.c_str(), static_cast<unsigned>(trust), signer);
  return false;
}

bool Install(const std::string& local, const std::string& target) {
  if (target.empty()) return false;
  EndProgramInstances(target, kProgramCloseGraceMs);
  if (InstallFileAtomically(local, target)) return true;
  UpdateLogError("Install failed: %s", target.c_str());
  return false;
}

// Installs the new updater and starts it, unless the installed file is not of the
// version the description promised: the new updater would then find itself due again
// and hand over to a copy of itself without end.
bool InstallUpdater(const UpdateEnvironment& env, const std::string& local, const std::string& target,
                    const std::string& version) {
  if (!Install(local, target)) return false;
  std::string installed;
  if (env.productVersion(target, &installed) == 0 && installed == version) return true;
  UpdateLogError("Installed updater is not version %s", version.c_str());
  return false;
}

int32_t UpdaterPath(CQuorixUpdateApp& app, const CUpdateModule& module, const StatusPoster& post) {
  const UpdateEnvironment& env = app.m_env;
  const CQXCmdLineInfo& o = app.m_cmdInfo;
  const std::string local = LocalInstallerFile(env.tempFolder, module.ServInstallPath);
  {
    ProgressHttpClient http(post);
    Download(http, app.ServerUrl(module.ServInstallPath), local, "");
  }
  if (!SignatureAccepted(local)) {
    post(kStatusBadSignature, 0);
    return kStatusBadSignature;
  }
  const std::string target = PathUnder(env.programFiles, module.ModulePath);
  const std::string parameters =
      FormatText("-server %s -port %u -session %s -type %u -openResourcePage %u", o.server.c_str(),
                 static_cast<unsigned>(o.port), o.session.c_str(), static_cast<unsigned>(o.type),
                 static_cast<unsigned>(o.openResourcePage));
  if (IsNewStyleUpdaterPackage(module.Version)) {
    UpdateLogInfo("Update to new version");
    if (InstallUpdater(env, local, target, module.Version)) env.run(target, parameters, false, nullptr);
  } else {
    ::unlink((env.desktopFolder + LinuxFileName(kClientShortcut)).c_str());
    if (!o.session.empty()) {
      UpdateLogInfo("Update to old version with session");
      if (InstallUpdater(env, local, target, module.Version)) env.run(target, parameters, false, nullptr);
    } else {
      UpdateLogInfo("Update to old version, without session");
      Install(local, target);
      env.run(PathUnder(env.programFiles, kOldStyleUpdater),
              FormatText("/server %s /port %u /type %u ", o.server.c_str(), static_cast<unsigned>(o.port),
                         static_cast<unsigned>(o.type)),
              false, nullptr);
    }
  }
  env.endProcess(kExitGoOn);
  return kStatusDone;
}

}  // namespace

int32_t ProgressHttpClient::OnDataToFile(int32_t stage, const void* data, uint32_t size) {
  const int32_t r = InternetHttpClient::OnDataToFile(stage, data, size);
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
  {
    ProgressHttpClient http(post);
    for (const auto& module : app.m_modules) {
      Download(http, app.ServerUrl(module->ServInstallPath),
               LocalInstallerFile(env.tempFolder, module->ServInstallPath), header);
    }
  }

  const int32_t steps = Clamp32(2 * static_cast<int64_t>(app.m_modules.size()));
  post(kStatusInstallSteps, steps);
  int32_t step = 0;
  for (const auto& module : app.m_modules) {
    post(kStatusInstallPosition, ++step);
    const std::string local = LocalInstallerFile(env.tempFolder, module->ServInstallPath);
    if (!SignatureAccepted(local)) {
      post(kStatusBadSignature, 0);
      return kStatusBadSignature;
    }
    Install(local, PathUnder(env.programFiles, module->ModulePath));
    post(kStatusInstallPosition, ++step);
  }

  const std::string sibling = PathUnder(env.programFiles, kSiblingUninstaller);
  if (::access(sibling.c_str(), F_OK) == 0) {
    uint32_t code = 0;
    env.run(sibling, " /S ", true, &code);
  }
  app.m_modules.clear();

  const bool started = env.run(PathUnder(env.programFiles, kClientProgram), ClientRestartParameters(app.m_cmdInfo),
                               false, nullptr);
  const int32_t final = started ? kStatusDone : kStatusClientNotStarted;
  post(final, 0);
  return final;
}
