#include "client/core/client_main.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "client/core/client_parts.h"
#include "client/core/command_line.h"
#include "client/core/crash_dump.h"
#include "client/core/log.h"
#include "client/core/message_box.h"
#include "client/core/settings.h"
#include "platform/event.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "platform/system_resolver.h"
#include "platform/terminal_line.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "resources/strings.h"

namespace {

constexpr const char* kStars = "***************************************************";
constexpr uint32_t kAlreadyRunningString = 150;
constexpr uint32_t kClientExitedString = 2046;
std::atomic<uint32_t> threadStopTimeoutMs{kThreadStopTimeoutMs};

// Dialog results.
constexpr int kDialogFailed = 0;
constexpr int kDialogGoOn = 1;
constexpr int kLoginLeft = 2;
constexpr int kDialogCancelled = 2;

// What start-up created, released by the exit in reverse.
struct Running {
  std::unique_ptr<platform::NamedEvent> exitEvent;
  std::unique_ptr<platform::NamedEvent> exitHurry;  // may be missing: the exit then waits its full bounds
  // Shared with the supervisor thread, which may outlive the exit when it does not stop.
  std::shared_ptr<platform::Event> stopEvent;
  platform::Thread supervisor;
  bool supervisorResumed = false;
  bool routeLibraryLoaded = false;
  bool stateServiceStarted = false;
  bool sharedStatusStarted = false;
};

Running* running = nullptr;
// Guards the exit event between its release and a late RequestClientExit.
std::mutex exitEventLock;

void ReleaseExitEvent(Running& r) {
  std::lock_guard g(exitEventLock);
  if (r.exitEvent) platform::NamedEvent::UnrouteStopSignals();
  r.exitEvent.reset();
  r.exitHurry.reset();
}

// Ends every exit from the route-library binding on.
int FinalSteps(Running& r, int exitCode) {
  ClientParts& parts = clientParts();
  // A supervisor that did not stop in time may still be in a session that uses the
  // certificates and the route library: they stay until the process ends.
  const bool supervisorGone = !r.supervisorResumed || !r.supervisor.Running();
  if (supervisorGone && parts.ReleaseUserCertificates) parts.ReleaseUserCertificates();
  // The stop event stays: a supervisor that did not stop in time may still wait on it.
  ReleaseExitEvent(r);
  if (supervisorGone && r.routeLibraryLoaded && parts.UnloadRouteLibrary) parts.UnloadRouteLibrary();
  r.routeLibraryLoaded = false;
  if (exitCode >= 0) SaveSettings();
  LogUser("%s %d", LoadResString(kClientExitedString), exitCode);
  LogUser("%s\n", kStars);
  if (parts.SetDisconnected) parts.SetDisconnected();
  if (r.sharedStatusStarted && parts.StopSharedStatus) parts.StopSharedStatus();
  r.sharedStatusStarted = false;
  LogInfo("Client exited: %d", exitCode);
  LogInfo("%s\n", kStars);
  return exitCode;
}

// The server-address and login dialogs, until a login succeeds or the user gives up.
// true to go on, else false with the exit code in *exitCode.
bool RunLoginDialogs(platform::NamedEvent& exitEvent, int* exitCode) {
  ClientParts& parts = clientParts();
  for (;;) {
    int server = parts.ServerAddressDialog ? parts.ServerAddressDialog(exitEvent) : kDialogCancelled;
    if (server == kDialogFailed) { *exitCode = -1; return false; }
    if (server != kDialogGoOn) { *exitCode = 0; return false; }
    int login = parts.LoginDialog ? parts.LoginDialog(exitEvent) : kLoginLeft;
    if (login == kDialogFailed) { *exitCode = -1; return false; }
    if (login == kDialogGoOn) return true;
    if (login == kLoginLeft) { *exitCode = 0; return false; }
  }
}

void OrderlyExit(Running& r) {
  ClientParts& parts = clientParts();
  if (r.stopEvent) r.stopEvent->Set();
  // A supervisor that does not stop in time is left behind; the exit goes on.
  r.supervisor.Join(threadStopTimeoutMs.load());
  if (r.stateServiceStarted && parts.StopStateService) parts.StopStateService();
  r.stateServiceStarted = false;
  if (parts.CleanBrowserTraces) parts.CleanBrowserTraces(r.exitHurry.get());
  if (parts.MainDialogExists && parts.MainDialogExists() && parts.DestroyMainDialog) parts.DestroyMainDialog();
}

// The exit event marks the one client; a start that finds it held ends here, before it
// has opened, read or changed any file of the running client's (its logs above all: a
// log replaced under it would take every later line of that client's with it).
// true when this start holds it; else false with the exit code in *exitCode.
bool TakeSingleInstance(Running& r, const std::vector<std::string>& words, const std::string& folder,
                        int* exitCode) {
  bool existed = false;
  r.exitEvent = platform::NamedEvent::Create(kClientExitEventName, &existed);
  if (r.exitEvent && !existed) return true;
  const int error = errno;
  ReleaseExitEvent(r);
  if (existed) {
    // Nothing of this start goes into the other client's logs, neither the exit's
    // lines nor a box told where no one sees the windows.
    if (words.size() <= 1)
      ShowResMessageBox(kAlreadyRunningString, MB_ICONINFORMATION);
    else
      platform::TerminalLine("another client is running already; \"corvane close\" ends it");
    *exitCode = FinalSteps(r, -1);
    return false;
  }
  // Not another client: the exit event could not be made at all, so no client holds
  // it and the logs are this start's.
  OpenLogFiles(folder);
  platform::TerminalLine("cannot make the client's exit event in " + platform::EventFolder() + ": " +
                         platform::ErrorText(error));
  if (words.size() <= 1) ShowResMessageBox(kAlreadyRunningString, MB_ICONINFORMATION);
  *exitCode = FinalSteps(r, -1);
  return false;
}

// What a start that needs the login dialogs says where no one could use them.
void SayLoginNeedsADisplay(const std::vector<std::string>& words) {
  platform::TerminalLine(kLoginNeedsDisplayLine);
  // One word that is no command: most likely a question how to start the client.
  if (words.size() == 2) platform::TerminalLine(kCommandFormsLine);
}

int Run(Running& r, const std::vector<std::string>& words) {
  ClientParts& parts = clientParts();
  const std::string folder = platform::ProgramFolder();
  (void)!::chdir(folder.c_str());
  InstallClientCrashHandler();

  ClientSettings = {};
  ClientSettings.language = LocaleLanguage();
  ClientSettings.clientLogin = 0;
  ClientSettings.openType = kOpenTypeNone;
  int code = 0;
  // A command ends the process here, without the exit steps (and without the logs,
  // which may be a running client's).
  if (RunCommandWord(words, &code)) return code;
  if (!TakeSingleInstance(r, words, folder, &code)) return code;
  OpenLogFiles(folder);

  if (parts.BindRouteLibrary) {
    if (parts.BindRouteLibrary() != 0) return FinalSteps(r, -1);
    r.routeLibraryLoaded = true;
  }
  if (words.size() != 2) LoadSettings();
  // A command line that cannot be used ends the process here, as a command does.
  if (ParseCommandLine(words, &code)) {
    ReleaseExitEvent(r);
    return code;
  }

  bool hurryExisted = false;
  r.exitHurry = platform::NamedEvent::Create(kClientExitHurryEventName, &hurryExisted);
  if (!r.exitHurry || hurryExisted) {
    LogError("The exit's hurry event could not be made: %d", errno);
    r.exitHurry.reset();
  }
  // From here on a stop request by signal ends the client as "close" does.
  if (!r.exitEvent->RouteStopSignals(r.exitHurry.get()))
    LogError("Stop signals not routed to the exit event: %d", errno);
  // A run that was killed while connected left the system resolver with its servers;
  // this is the only client now, so what the resolver had comes back.
  if (platform::RestoreSystemResolverDns() != 1)
    LogError("The system resolver did not get its DNS servers back; the next start tries again");

  if (parts.InitCommonControls) parts.InitCommonControls();
  LogInfo("%s", kStars);
  LogInfo("SSLVPN Client started");
  LogUser("%s", kStars);
  // Sockets need no start-up here.
  SetUiLanguage(ClientSettings.language);

  // Without the adapter's device no session can come up: the start ends here, at once,
  // instead of retrying sessions that cannot succeed.
  if (parts.CheckAdapterDevice) {
    if (const int error = parts.CheckAdapterDevice(); error != 0) {
      const char* device = parts.adapterDevicePath ? parts.adapterDevicePath : "the adapter's device";
      platform::TerminalLine(std::string("cannot open ") + device + ": " + platform::ErrorText(error) +
                             "; the virtual adapter needs the kernel's TUN driver (modprobe tun)");
      LogError("Cannot open %s: %s", device, platform::ErrorText(error).c_str());
      return FinalSteps(r, -1);
    }
  }

  if (ClientSettings.sessionId[0] == '\0') {
    // A dialog no one can see would wait for ever.
    if (parts.LoginDialogsUnseen && parts.LoginDialogsUnseen()) {
      SayLoginNeedsADisplay(words);
      LogError("No display for the login dialogs: the start ends");
      return FinalSteps(r, -1);
    }
    ClientSettings.clientLogin = 1;
    if (!RunLoginDialogs(*r.exitEvent, &code)) return FinalSteps(r, code);
  }

  BracketIpv6Host(ClientSettings.host);

  r.stopEvent = std::make_shared<platform::Event>(true, false);
  if (!r.stopEvent->valid()) {
    LogError("Failed to initialize thread: %d", errno);
    return FinalSteps(r, -1);
  }
  if (parts.TunnelSupervisor) {
    auto body = parts.TunnelSupervisor;
    // Without its supervisor the client would wait for ever with nothing connected.
    if (!r.supervisor.Start([body, stop = r.stopEvent] { body(stop.get()); }, true)) {
      LogError("Failed to create the tunnel supervisor thread: %d", errno);
      return FinalSteps(r, -1);
    }
  }
  if (parts.StartStateService) r.stateServiceStarted = parts.StartStateService();
  if (parts.StartSharedStatus) {
    r.sharedStatusStarted = parts.StartSharedStatus();
    if (!r.sharedStatusStarted) LogError("Create setSharedMemory failed : %u", static_cast<unsigned>(errno));
  }
  if (parts.CreateMainDialog && !parts.CreateMainDialog()) {
    LogError("Failed to create window");
    return FinalSteps(r, -1);
  }
  if (parts.LoadAccelerators && !parts.LoadAccelerators()) {
    if (parts.DestroyMainDialog) parts.DestroyMainDialog();
    return FinalSteps(r, -1);
  }
  LogInfo("Entering event loop...");
  r.supervisor.Resume();
  r.supervisorResumed = true;

  if (parts.RunUiLoop)
    code = parts.RunUiLoop(*r.exitEvent);
  else
    r.exitEvent->Wait();  // no user interface: only the exit event ends the client
  // "close" and the stop signals set the hurry before the exit event: what it holds now
  // came with the request that began this exit. Only a later one hurries it.
  if (r.exitHurry) r.exitHurry->Reset();

  OrderlyExit(r);
  return FinalSteps(r, code);
}

}  // namespace

bool StartNeedsRoot(const std::vector<std::string>& words) {
  return !(words.size() == 2 && platform::EqualsIgnoreCase(words[1], "close"));
}

int ClientMain(const std::vector<std::string>& words) {
  Running r;
  {
    std::lock_guard g(exitEventLock);
    running = &r;
  }
  int code = Run(r, words);
  std::lock_guard g(exitEventLock);
  running = nullptr;
  return code;
}

void EndClientProcess(int exitCode) {
  std::fflush(nullptr);
  ::_exit(exitCode);
}

void SetThreadStopTimeout(uint32_t ms) { threadStopTimeoutMs.store(ms); }

bool RequestClientExit() {
  std::lock_guard g(exitEventLock);
  if (!running || !running->exitEvent) return false;
  return running->exitEvent->Set();
}
