#include "support/adapter_host.h"

#include <unistd.h>

#include "client/net/route_library.h"
#include "client/net/tap_adapter.h"
#include "platform/paths.h"
#include "support/process_environment.h"

namespace testsupport {

bool UseBuiltAdapterTools(const TempTree& tree) {
  ShareStateRoot(tree.File("state"));
  // The adapter's installer tool is run relative to the working directory.
  if (::chdir(CORVANE_BINARY_DIR "/client") != 0) return false;
  platform::SetProgramFolder(CORVANE_BINARY_DIR "/client/");
  legacyMode = 0;
  tapAddressCheckPauseMs = 5;
  return LoadRouteLibrary() == 1u;
}

}  // namespace testsupport
