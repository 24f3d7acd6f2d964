/*
 * Builds the "dns.ini" path in the current directory, or just the bare name when the directory is
 * unknown.
 */
#include "client/net/dns_ini.h"

#include <unistd.h>

std::string DnsIniPath() {
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return kDnsIniFileName;
  return std::string(cwd) + "/" + kDnsIniFileName;
}
