/*
 * Launches the Python HTTPS test server with fork and exec, passing it the temporary folder where
 * ClientPemPath and ClientP12Path look. It learns three ports from a single startup line "PORTS a
 * b c" on the child's stdout, then closes that pipe. The child's stdin pipe stays open for the
 * object's life; the destructor closes it, sends SIGTERM and waits for the child.
 */
#include "support/https_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr char kPython[] = "/usr/bin/python3";

}  // namespace

HttpsTestServer::HttpsTestServer() {
  std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/common/http/https_test_server.py";
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    error_ = "pipe failed";
    return;
  }
  pid_ = ::fork();
  // _exit(127) ends the child when exec fails without running destructors of the objects it
  // inherited from the parent.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(kPython, kPython, script.c_str(), dir_.path().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // stdinFd_ is stored before the fork result is checked, so the destructor closes it even when
  // fork failed.
  stdinFd_ = in[1];
  if (pid_ < 0) {
    ::close(out[0]);
    error_ = "fork failed";
    return;
  }
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Reads until a newline, end of file or 30 seconds without data; the timeout starts over with
  // each poll.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, kStartTimeoutMs) == 1) {
    char buf[128];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // All three numbers must parse; otherwise port_ is reset to 0 so ok() is false, and error_
  // carries whatever the server printed.
  if (std::sscanf(line.c_str(), "PORTS %d %d %d", &port_, &requiredPort_, &noCertPort_) != 3) {
    port_ = 0;
    error_ = "the test server did not start: " + line;
  }
}

HttpsTestServer::~HttpsTestServer() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string HttpsTestServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsTestServer::RequiredCertUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(requiredPort_) + path;
}

std::string HttpsTestServer::NoCertUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(noCertPort_) + path;
}

}  // namespace testsupport
