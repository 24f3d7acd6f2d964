#include "client/login/prelogin.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "client/core/gateway_certificate_pin.h"
#include "client/core/json_items.h"
#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/login/gateway_request.h"
#include "client/login/vpn_cert_manager.h"
#include "common/http/elevated_process.h"
#include "common/http/file_trust.h"
#include "common/http/internet_http_client.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/run_folder.h"
#include "platform/text.h"

void (*preLoginEndProcess)(int code) = [](int code) { std::_Exit(code); };

namespace {

constexpr uint32_t kDriverUrlUnits = 2083;
constexpr uint32_t kHttpOk = 200;

// The reply parsed after its leading control bytes and blanks; null when not JSON.
JsonDocument ParseReply(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && static_cast<unsigned char>(text[at]) >= 1 && static_cast<unsigned char>(text[at]) <= 32)
    ++at;
  const std::string body(text.substr(at));
  return JsonDocument(cJSON_Parse(body.c_str()));
}

bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// GET of one of the configuration replies into a bounded buffer.
int32_t FetchReply(InternetHttpClient& client, const char* path, std::string* reply) {
  auto buffer = std::make_unique<char[]>(kLoginReplyBytes);
  if (!SendGatewayRequest(client, SettingsGatewayUrl(path), "GET", {}, {buffer.get(), kLoginReplyBytes}))
    return PRELOGIN_REQUEST_FAILED;
  *reply = buffer.get();
  return PRELOGIN_DONE;
}

// The gateway's installer into the open file; true when the download succeeded.
bool DownloadInstaller(InternetHttpClient& client, int file) {
  if (!client.SetUrl(SettingsGatewayUrl(kInstallerPath))) return false;
  client.m_strVerb = "GET";
  ApplyLoginRequestLimits(client);
  uint32_t size = 0;
  uint32_t status = 0;
  // An error page (the gateway has no installer) is no installer either.
  return client.SendRequest(&file, &size, nullptr, 0, nullptr, 0, &InternetHttpClient::OnDataToDescriptor) == 1 &&
         client.QueryStatusCode(&status) && status == kHttpOk;
}

// Downloads, checks and silently runs the gateway's installer of the updater: in a
// private folder of this run, and checked and run from one open file, so that what
// runs as root is what was checked.
int32_t InstallUpdater(InternetHttpClient& client, PreLoginControl& control) {
  auto folder = platform::RunFolder::Make(platform::TempFolder(), kPreLoginFolderPrefix);
  if (!folder) {
    LogError("PreLogin: no private folder in the temporary folder %s: %d", platform::TempFolder().c_str(), errno);
    return PRELOGIN_FAILED;
  }
  const std::string file = folder->File(kInstallerFileName);
  platform::UniqueFd installer;
  {
    platform::UniqueFd download = folder->CreateFile(kInstallerFileName, 0700);
    if (!download.valid() || !DownloadInstaller(client, download.get())) return PRELOGIN_FAILED;
    // Nothing may hold the file open for writing when it is started.
    installer = platform::ReadOnlyDescriptor(download.get());
  }
  if (!installer.valid()) return PRELOGIN_FAILED;
  int32_t trust = 0;
  uint32_t signer = 0;
  if (!CheckDownloadedFile(installer.get(), &trust, &signer)) {
    LogError(kVerifyCertFailedFormat, file.c_str(), static_cast<unsigned>(trust), signer);
    return PRELOGIN_BAD_SIGNATURE;
  }
  platform::StartExtras extras;
  extras.programFd = installer.get();
  uint32_t exitCode = 0;
  if (!RunProcessElevatedUntil(file, kInstallerParameters, control.stop, &exitCode, extras) || exitCode != 0)
    return PRELOGIN_FAILED;
  return PRELOGIN_DONE;
}

// The user certificates of the gateway, and its certificate pinned for the run.
int32_t CollectUserCertificates() {
  if (vpnCertManager.InitCertContext() != 0) {
    // Only certificate logins need them: a password login goes on without.
    LogInfo("PreLogin: the gateway's certificate could not be read; no user certificates offered");
    return PRELOGIN_DONE;
  }
  PinGatewayCertificate(platform::FieldText(ClientSettings.host), ClientSettings.port,
                        vpnCertManager.GatewayCertificate());
  return PRELOGIN_DONE;
}

int32_t RunSteps(InternetHttpClient& client, PreLoginControl& control, uint32_t* updaterExitCode) {
  SaveSettings();

  std::string reply;
  int32_t r = FetchReply(client, kIpConfigPath, &reply);
  if (r != PRELOGIN_DONE) return r;
  client.Close();
  if ((r = ParseIpConfigReply(reply)) != 0) return r;

  client.Reset();
  if ((r = FetchReply(client, kLoginPagePath, &reply)) != PRELOGIN_DONE) return r;
  client.Reset();
  client.Close();
  if ((r = ParseLoginPageReply(reply)) != 0) return r;

  // A cancelled run is reported as such, whatever it returns.
  if (control.cancel) return PRELOGIN_DONE;
  if (control.cancelClosed) control.cancelClosed();
  if (control.cancel) return PRELOGIN_DONE;
  if (control.stop.IsSet()) return PRELOGIN_FAILED;  // the dialog went

  if (!IsFolder(platform::ProgramFilesFolder())) return PRELOGIN_FAILED;
  const std::string updater = UpdaterPath();
  if (!FileExists(updater) && (r = InstallUpdater(client, control)) != PRELOGIN_DONE) return r;

  const std::string parameters = UpdaterParameters();
  if (control.stop.IsSet()) return PRELOGIN_FAILED;  // no updater is started for a dialog that went
  uint32_t exitCode = 0;
  if (!RunProcessElevatedUntil(updater, parameters.c_str(), control.stop, &exitCode)) return PRELOGIN_FAILED;
  *updaterExitCode = exitCode;
  if (exitCode == kUpdaterHandedOver) {
    // The updater's copy is replacing it: the client goes at once, without its exit.
    preLoginEndProcess(0);
    return PRELOGIN_FAILED;
  }
  if (exitCode != kUpdaterGoOn) return PRELOGIN_FAILED;
  return CollectUserCertificates();
}

}  // namespace

int32_t ParseIpConfigReply(std::string_view text) {
  JsonDocument json = ParseReply(text);
  if (!json) return PRELOGIN_FAILED;
  const cJSON* url = cJSON_GetObjectItem(json.get(), "USBKeyDriverUrl");
  if (cJSON_IsString(url) && url->valuestring)
    platform::CopyText(std::span<char16_t>(ClientSettings.usbKeyDriverUrl, kDriverUrlUnits + 1),
                       platform::Utf8ToUtf16(url->valuestring));
  return 0;
}

int32_t ParseLoginPageReply(std::string_view text) {
  JsonDocument json = ParseReply(text);
  if (!json) return PRELOGIN_FAILED;
  int verify = 0;
  if (ReadJsonInt(json.get(), "verify", &verify)) ClientSettings.verify = verify;
  return 0;
}

std::string UpdaterParameters() {
  return "-server " + std::string(platform::FieldText(ClientSettings.host)) + " -port " +
         std::to_string(ClientSettings.port) + " -type " +
         (ClientSettings.language == kLanguageChinese ? "1" : "0") + " ";
}

std::string UpdaterPath() { return platform::ProgramFilesFolder() + kUpdaterProgram; }

PreLoginOutcome RunPreLogin(PreLoginControl& control) {
  // The configuration requests give up on an unreachable gateway within seconds; the
  // stop event ends whatever runs when the dialog goes.
  ScopedLoginRequestLimits limits(&control.stop, kPreLoginTimeoutMs, 0);
  InternetHttpClient client;
  PreLoginOutcome outcome;
  outcome.result = RunSteps(client, control, &outcome.updaterExitCode);
  client.Reset();
  client.Close();
  return outcome;
}

PreLoginOutcome PreLoginReport(PreLoginControl& control, const PreLoginOutcome& outcome) {
  if (control.cancel.exchange(false)) return {PRELOGIN_CANCELLED, 0};
  return outcome;
}
