#include "client/hostcheck/version_resource.h"

bool ReadVersionStrings(const std::string&, VersionStrings*) { return false; }
