#include "support/stalling_fuse.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace testsupport {

StallingFuse::StallingFuse(const std::string& folder, uid_t uid, gid_t gid, bool othersToo) : folder_(folder) {
  device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (device_ < 0 || stop_ < 0) {
    why_ = "no /dev/fuse: " + std::string(std::strerror(errno));
    return;
  }
  const std::string options = "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=" + std::to_string(uid) +
                              ",group_id=" + std::to_string(gid) + (othersToo ? ",allow_other" : "");
  if (::mount("stalling", folder.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = "cannot mount a FUSE file system: " + std::string(std::strerror(errno));
    return;
  }
  ok_ = true;
  server_ = std::thread([this] { Serve(); });
}

StallingFuse::~StallingFuse() {
  if (server_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    server_.join();
  }
  if (device_ >= 0) ::close(device_);
  if (ok_) ::umount2(folder_.c_str(), MNT_DETACH);
  if (stop_ >= 0) ::close(stop_);
}

// Answers the kernel's opening request, so that later ones reach this file system and
// wait for it; reads every later one and answers none until it is told to stop. Then
// each gets an error, so that the processes it held go on even when one of them still
// holds a descriptor of the connection.
void StallingFuse::Serve() {
  std::vector<char> request(FUSE_MIN_READ_BUFFER + 65536);
  std::vector<uint64_t> unanswered;
  for (;;) {
    pollfd p[2] = {{device_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) {
      for (uint64_t unique : unanswered) {
        fuse_out_header error{};
        error.len = sizeof error;
        error.error = -EIO;
        error.unique = unique;
        (void)!::write(device_, &error, sizeof error);
      }
      return;
    }
    if (!p[0].revents) continue;
    const ssize_t n = ::read(device_, request.data(), request.size());
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
      return;
    }
    fuse_in_header in;
    std::memcpy(&in, request.data(), sizeof in);
    if (in.opcode == FUSE_INTERRUPT) continue;  // needs no answer
    if (in.opcode != FUSE_INIT) {
      unanswered.push_back(in.unique);
      continue;
    }
    struct {
      fuse_out_header header;
      fuse_init_out init;
    } reply{};
    reply.header.len = sizeof reply;
    reply.header.unique = in.unique;
    reply.init.major = FUSE_KERNEL_VERSION;
    reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
    reply.init.max_write = 4096;
    reply.init.max_readahead = 4096;
    (void)!::write(device_, &reply, sizeof reply);
  }
}

}  // namespace testsupport
