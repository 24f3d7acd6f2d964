#pragma once
// The folder of one run of a program, for what it downloads and what it starts from
// there. The client and the updater run as root on a host they share with other users;
// what they fetch, check and then install or run must stay what was checked. So each
// run makes a folder of its own (mkdtemp, mode 0700) inside the temporary-folder
// setting, once that place has been checked to be one no other user can change, and
// makes its files there exclusively and keeps them open while it uses them.
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

// True when path and every folder above it is a folder (not a link) owned by root or by
// this process's user, that nobody else may write to, unless it is sticky (as the
// system's temporary folder is: others may add entries of their own there, but not
// rename or remove anyone else's). Then no other user can move, remove or replace
// anything on the way. *resolved gets the path as it was checked: links resolved, with
// a trailing '/'.
bool IsFolderOthersCannotChange(const std::string& path, std::string* resolved);

class RunFolder {
 public:
  // A new folder "<parent>/<prefix>XXXXXX", mode 0700. A missing parent is made (0700)
  // when the folder above it passes the check; null (errno set) when parent does not
  // pass IsFolderOthersCannotChange or the folder cannot be made.
  static std::unique_ptr<RunFolder> Make(const std::string& parent, std::string_view prefix);
  // A folder that an earlier run made with Make, taken over by a program started from
  // it: it must be this process's user's, of mode 0700, in a place that passes the
  // check. It stays when this object goes (what the program leaves there is its
  // record). Null when path is no such folder.
  static std::unique_ptr<RunFolder> Adopt(const std::string& path);
  // Removes the folder with everything in it, unless Keep was called.
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  // The folder, with a trailing '/', in the form that was checked: another user can
  // change neither it nor any folder above it.
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + std::string(name); }

  // A new regular file named name, open for reading and writing, made exclusively
  // with mode. Only this run makes files here, so an earlier file of the same name is
  // this run's own and is replaced. Invalid (errno EINVAL) when name is not a plain
  // file name.
  UniqueFd CreateFile(std::string_view name, mode_t mode) const;

  // Leaves the folder in place when this object goes: a program started from it goes
  // on using it.
  void Keep() { keep_ = true; }

 private:
  RunFolder(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
  bool keep_ = false;
};

// A descriptor of the same open file that only reads (a program cannot be started from
// a file that something still holds open for writing). Invalid when it cannot be had.
UniqueFd ReadOnlyDescriptor(int fd);

}  // namespace platform
