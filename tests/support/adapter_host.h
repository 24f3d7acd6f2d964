#pragma once
// The client's adapter, route and resolver code as a test in a network namespace of its
// own uses them: the state root in the test's tree, the installer tool and the route
// library of the build, modern (not legacy) mode, and short pauses between the address
// checks of an adapter open.
#include "support/temp_tree.h"

namespace testsupport {

// False when the route library could not be loaded. The caller unloads it
// (UnloadRouteLibrary) and removes the adapters it made when it ends.
bool UseBuiltAdapterTools(const TempTree& tree);

}  // namespace testsupport
