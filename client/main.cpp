// The client program's entry point: it puts the parts of this build into the start-up
// table and hands over to ClientMain.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/core/browser_traces.h"
#include "client/core/client_main.h"
#include "client/core/client_parts.h"
#include "client/core/command_line.h"
#include "client/core/gateway_certificate_pin.h"
#include "client/core/message_box.h"
#include "client/core/shared_status.h"
#include "client/core/state_service.h"
#include "client/hostcheck/device_control.h"
#include "client/hostcheck/host_check_setup.h"
#include "client/login/usbkey_watch.h"
#include "client/login/vpn_cert_manager.h"
#include "client/net/afd_settings.h"
#include "client/net/physical_dns.h"
#include "client/net/route_library.h"
#include "client/net/tap_installer.h"
#include "client/tunnel/connection_state.h"
#include "client/tunnel/session.h"
#include "client/tunnel/setup_replies.h"
#include "client/tunnel/supervisor.h"
#include "client/tunnel/timing_overrides.h"
#include "client/ui/login_windows.h"
#include "client/ui/main_dialog.h"
#include "client/ui/ui_host.h"
#include "platform/process.h"
#include "platform/qt_environment.h"
#include "platform/session_handoff.h"
#include "platform/terminal_line.h"
#include "platform/tun_device.h"

int main(int argc, char** argv) {
  // A write on a connection the gateway (or anything on the way) has reset fails
  // instead of ending the client, from the first login on.
  platform::IgnoreBrokenPipes();
  // Then the session id leaves the command line others can read. The updater
  // hands a session over in the environment, out of other users' sight; it takes the
  // place the command line keeps for it.
  const std::string handedOverSession = platform::TakeHandedOverSession();
  std::vector<std::string> words = TakeCommandLine(argc, argv);
  PutHandedOverSession(words, handedOverSession);
  // A user who forgot sudo learns so here, not from some file of root's that fails later.
  if (StartNeedsRoot(words) && ::geteuid() != 0) {
    platform::TerminalLine(kMustRunAsRootLine);
    EndClientProcess(-1);
  }
  // Before anything starts Qt or another thread (platform/qt_environment.h); the
  // commands show no window, so their display is not asked.
  if (!IsCommand(words)) platform::PrepareQtEnvironment();
  ClientParts& parts = clientParts();
  parts.CheckAdapterDevice = platform::TunControlError;
  parts.adapterDevicePath = platform::TunControlPath();
  parts.SetDisconnected = [] { ConnectionState.store(STATE_DISCONNECTED); };
  parts.BindRouteLibrary = BindRouteLibraryAtStartup;
  parts.UnloadRouteLibrary = UnloadRouteLibrary;
  parts.SetAfdDisableRawSecurity = [] {
    SetAfdDisableRawSecurity();
    return 1;
  };
  parts.InstallTapDriver = InstallTapDriver;
  parts.RemoveTapDriver = RemoveTapDriver;
  physicalDnsSteps.RestoreDnsFromIni = RestoreDnsFromIni;
  physicalDnsSteps.RedirectDnsToLocalProxy = RedirectDnsToLocalProxy;
  physicalDnsSteps.SaveDnsInfoToIni = SaveDnsInfoToIni;
  InstallHostCheck();
  parts.TunnelSupervisor = [](platform::Event* stop) {
    // Devices that a run ended without its teardown left disabled come back first.
    RestoreDisabledDevices();
    TunnelSupervisorThread(stop);
  };
  parts.StartStateService = [] {
    return StartStateService([] { return ConnectionStateName(ConnectionState.load()); });
  };
  parts.StopStateService = StopStateService;
  parts.StartSharedStatus = [] { return StartSharedStatus([] { return ConnectionState.load(); }); };
  parts.StopSharedStatus = StopSharedStatus;
  parts.CleanBrowserTraces = CleanBrowserTraces;
  // The USB key bound to a session: noted when its rules arrive, asked after on every
  // device change.
  sessionHooks.recordUsbkeyDevices = RecordUsbkeyDevices;
  mainDialogHooks().isUsbkeyRemoved = IsUsbkeyRemoved;
  // The user certificates of the gateway: the pre-login fills them, the supervisor
  // refills them at its start, the exit frees them.
  parts.ReleaseUserCertificates = [] { vpnCertManager.Release(); };
  SupervisorHooks& supervisor = supervisorHooks();
  supervisor.userCertCount = [] { return static_cast<int>(vpnCertManager.Count()); };
  supervisor.loadUserCertificates = [] { vpnCertManager.InitCertContext(); };
  supervisor.firstUserCertificate = [](ClientCertificate* out) { return vpnCertManager.Certificate(0, out); };
  EnableGatewayCertificatePinning(true);
  if (const char* timing = std::getenv(kTimingVariable)) ApplyTimingOverrides(timing);
  InstallQtClientUi(argc, argv);
  // Nobody could click a box there: each one is told on standard error and goes on.
  if (platform::WindowsUnseen()) SetMessageBoxPresenter(PresentUnseenMessageBox);
  InstallLoginWindows();
  int code = ClientMain(words);
  ShutdownQtApplication();
  EndClientProcess(code);
}
