/*
 * Lists a folder's entries, sorts their names bytewise, and loads each regular file of at most 1
 * MiB as a certificate pair with no password, keeping only those that load; a folder that cannot
 * be opened gives an empty list.
 */
#include "common/http/certificate_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/paths.h"

namespace {

// Larger files are no certificate and key pair; they are not read.
constexpr off_t kMaxCertificateFileBytes = 1 << 20;

}  // namespace

std::string UserCertificateFolder() { return platform::StateRoot() + "/certificates/"; }

std::vector<ClientCertificate> ReadCertificateFolder(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      // Skips ".", ".." and hidden files.
      if (name.empty() || name[0] == '.') continue;
      names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  std::vector<ClientCertificate> certificates;
  for (const std::string& name : names) {
    struct stat st{};
    std::string path = base + name;
    // stat follows links, so a link to a regular file is read; a file that has gone since the
    // listing is skipped.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCertificateFileBytes) continue;
    ClientCertificate certificate;
    if (certificate.Load(path)) certificates.push_back(std::move(certificate));
  }
  return certificates;
}
