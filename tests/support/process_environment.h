#pragma once
// What tests change of the process's environment, each in one place: the state root
// shared with the programs a test starts, the working directory, the desktop's home,
// the disposition of SIGPIPE.
#include <signal.h>

#include <map>
#include <optional>
#include <string>

namespace testsupport {

// Makes path the state root of this process and of the programs it starts (the adapter
// tool, the client), which find it in CORVANE_STATE_ROOT.
void ShareStateRoot(const std::string& path);

// Notes the working directory and goes back to it when it ends, for tests whose code
// runs tools or reads files relative to the working directory. A fixture declares it
// after its temporary trees, so that it goes back before they are removed.
class KeptWorkingDirectory {
 public:
  KeptWorkingDirectory();
  ~KeptWorkingDirectory();
  KeptWorkingDirectory(const KeptWorkingDirectory&) = delete;
  KeptWorkingDirectory& operator=(const KeptWorkingDirectory&) = delete;

 private:
  std::string path_;
};

// The desktop's files (the autostart entry) under home, with none of the variables set
// that would point them elsewhere.
void UseDesktopHome(const std::string& home);

// Sets the variables (nullopt: unsets them) for the life of the object, for this
// process and the programs it starts, and puts back what was there before.
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::map<std::string, std::optional<std::string>>& values);
  ~ScopedVariables();
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// SIGPIPE ignored (as the programs have it) or at its default (as a program has it
// before it says otherwise) for the life of the object; then as it was before.
class ScopedBrokenPipes {
 public:
  explicit ScopedBrokenPipes(bool ignored);
  ~ScopedBrokenPipes();
  ScopedBrokenPipes(const ScopedBrokenPipes&) = delete;
  ScopedBrokenPipes& operator=(const ScopedBrokenPipes&) = delete;

 private:
  struct sigaction saved_ {};
};

}  // namespace testsupport
