/*
 * Reads and writes whole files using plain POSIX calls. A write goes to a temporary file named
 * from the target path, the process id and a per-call counter. The temporary is synced and then
 * renamed over the target, so the target holds either the old bytes or the new ones. The two
 * readers differ: ReadWholeFile treats a missing file as empty, while ReadRegularFile checks the
 * opened descriptor and refuses anything that is not a regular file within a size limit.
 * MakeFolders creates each ancestor folder of a path in turn.
 */
#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/unique_fd.h"

namespace platform {

bool WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned newFileMode) {
  // Unique per process and per call, so concurrent writers never share a temporary.
  static std::atomic<unsigned> counter{0};
  // For example, "reg.dat" in process 4242 on the third call becomes "reg.dat.tmp.4242.2"; the
  // post-increment keeps calls apart within one process.
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  mode_t mode = static_cast<mode_t>(newFileMode);
  struct stat st {};
  // Copying the existing permission bits, setuid and sticky included, keeps the rename from
  // changing them.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a failure, so the loop cannot spin without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The sync comes before the rename, so a crash never leaves the target naming data that was not
  // yet written.
  if (ok) ok = ::fsync(fd) == 0;
  ::close(fd);
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  // On any failure the target is untouched and only the temporary is removed.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only ENOENT counts as success; any other open error, such as EACCES, gives false with out
  // empty.
  if (fd < 0) return errno == ENOENT;
  char buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is end of file; any other error ends with false, and out keeps the bytes read
    // so far.
    ok = n == 0;
    break;
  }
  ::close(fd);
  return ok;
}

bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out) {
  out.clear();
  // Non-blocking, so that opening a FIFO returns at once and is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  // fstat on the open descriptor checks the very file being read, not one swapped in at path
  // afterwards.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > maxBytes)
    return false;
  // The file may grow while it is read: one byte more than the limit tells.
  out.resize(maxBytes + 1);
  size_t done = 0;
  while (done < out.size()) {
    // For example, with maxBytes 100 and a file that grew to 150 bytes after fstat, 101 bytes are
    // read and done > maxBytes gives false.
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // A file that shrank after fstat yields fewer bytes and still succeeds.
  out.resize(done);
  if (done > maxBytes) {
    out.clear();
    return false;
  }
  return true;
}

bool MakeFolders(const std::string& dir) {
  std::string cur;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      // For "/a/b", the empty prefix before the first slash is skipped, then "/a" and "/a/b" are
      // made. EEXIST is accepted, so a trailing slash only repeats a mkdir.
      if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < dir.size()) cur.push_back(dir[i]);
  }
  return true;
}

}  // namespace platform
