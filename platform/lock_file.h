#pragma once
// Locks that the programs' own processes share: two writers of one settings file or
// registry hive, two makers of named events. A lock is an owner-only file in the event
// folder (event_folder.h), which only root may write. flock asks for no more than an
// open descriptor of its file, so a lock file that another user could open would let
// that user hold the lock and stop every writer; no other user can open this one.
//
// Taking a lock waits a bounded time: a lock that stays taken (a process of ours that
// is stopped or stuck) is a failure the caller reports, never a hang. The holder
// removes the file before it lets go, so none stays behind, and a waiter is woken as it
// does: the lock is then whatever file is at the name. Woken, a waiter is not starved by
// a holder that takes the lock again the moment it lets go.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

// How long the programs wait for a lock that another of their processes holds: a
// holder reads and writes one small file. Held longer, its holder is stopped or stuck.
constexpr uint32_t kLockWaitMs = 2000;

class LockFile {
 public:
  LockFile() = default;
  ~LockFile();  // removes the file, then lets go
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Takes the lock `leaf` (a file name) of the opened, checked folder folderFd, waiting
  // at most waitMs for another holder to let go. false when it is still held then, or
  // when its file cannot be had. Once for each object.
  bool Take(int folderFd, std::string_view leaf, uint32_t waitMs);
  // Takes the lock of the files of `folder` for one purpose ("profile", a hive): the
  // file of the event folder named after the purpose and the folder's device and inode,
  // so that every path to the folder meets the same lock. false also when the folder or
  // the event folder cannot be had.
  bool TakeForFolder(std::string_view purpose, const std::string& folder, uint32_t waitMs);
  bool held() const { return fd_.valid(); }

 private:
  // Whether the name still stands for the file opened.
  bool NameIs(const struct stat& opened) const;

  UniqueFd folder_;
  std::string leaf_;
  UniqueFd fd_;  // closing it lets go
};

}  // namespace platform
