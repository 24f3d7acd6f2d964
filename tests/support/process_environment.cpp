/*
 * Helpers that change process-wide state: the state root and variables inherited by child
 * programs, the working directory, and the SIGPIPE action. Each class records the old value in its
 * constructor and restores it in its destructor.
 */
#include "support/process_environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"

namespace testsupport {

// The setter covers this process; the variable is what the started programs inherit.
void ShareStateRoot(const std::string& path) {
  platform::SetStateRoot(path);
  ::setenv("CORVANE_STATE_ROOT", path.c_str(), 1);
}

// If getcwd fails, path_ stays empty, the test is marked failed, and the destructor does nothing.
KeptWorkingDirectory::KeptWorkingDirectory() {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) path_ = cwd;
  else ADD_FAILURE() << "the working directory cannot be read";
}

KeptWorkingDirectory::~KeptWorkingDirectory() {
  if (!path_.empty() && ::chdir(path_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << path_;
}

void UseDesktopHome(const std::string& home) {
  ::setenv("HOME", home.c_str(), 1);
  // Leaves HOME as the only variable that decides where the desktop files go.
  for (const char* v : {"XDG_CONFIG_HOME", "PKEXEC_UID", "SUDO_UID"}) ::unsetenv(v);
}

namespace {

void SetOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace

// saved_ keeps each name once, with nullopt for a variable that was unset, so the destructor can
// remove it again instead of setting it empty.
ScopedVariables::ScopedVariables(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    SetOrUnset(name, value);
  }
}

ScopedVariables::~ScopedVariables() {
  for (const auto& [name, value] : saved_) SetOrUnset(name, value);
}

// sa_mask is empty and sa_flags zero; the previous action goes into saved_ for the destructor.
ScopedBrokenPipes::ScopedBrokenPipes(bool ignored) {
  struct sigaction wanted {};
  wanted.sa_handler = ignored ? SIG_IGN : SIG_DFL;
  ::sigaction(SIGPIPE, &wanted, &saved_);
}

ScopedBrokenPipes::~ScopedBrokenPipes() { ::sigaction(SIGPIPE, &saved_, nullptr); }

}  // namespace testsupport
