#include "client/core/message_box.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "platform/terminal_line.h"
#include "resources/strings.h"

namespace {

constexpr uint32_t kCaptionString = 2000;
constexpr uint32_t kSecurityCheckCaptionString = 2037;
// What of a box's caption and text its log line holds: with the line's own words they
// stay within the log's line of 1023 units.
constexpr size_t kLoggedCaptionBytes = 128;
constexpr size_t kLoggedTextBytes = 768;

std::atomic<MessageBoxPresenter> presenter{nullptr};

int FirstButton(uint32_t flags) {
  switch (flags & 0xF) {
    case MB_YESNO: return IDYES;
    default: return IDOK;
  }
}

// Backslashes, tabs and line breaks of a text written as \\, \t and \n: one box, one line.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

// Appends the box to the record file in one write, so boxes from several threads or
// processes stay whole lines.
bool Record(const MessageBoxRequest& r) {
  const char* file = std::getenv(kMessageBoxRecordVariable);
  if (!file || !*file) return false;
  std::string line = Escaped(r.caption) + "\t" + [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", r.flags);
    return std::string(hex);
  }() + "\t" + Escaped(r.text) + "\n";
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  return true;
}

int Show(const MessageBoxRequest& r) {
  if (Record(r)) return FirstButton(r.flags);
  MessageBoxPresenter p = presenter.load();
  return p ? p(r) : 0;
}

}  // namespace

void SetMessageBoxPresenter(MessageBoxPresenter p) { presenter.store(p); }

int UnansweredButton(uint32_t flags) {
  switch (flags & 0xF) {
    case MB_OKCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    default: return IDOK;
  }
}

int PresentUnseenMessageBox(const MessageBoxRequest& r) {
  // The login windows' boxes have no caption of their own.
  const std::string caption = r.caption.empty() ? LoadResString(kCaptionString) : r.caption;
  platform::TerminalLine(caption + ": " + r.text);
  // The texts may be the gateway's (a host check names what its policy named): they
  // stay within this one line, which they leave room for.
  LogInfo("Message box (no display, closed at once): %s: %s", LogSafeText(caption, kLoggedCaptionBytes).c_str(),
          LogSafeText(r.text, kLoggedTextBytes).c_str());
  return UnansweredButton(r.flags);
}

int ShowResMessageBox(uint32_t textId, uint32_t flags, const platform::Waitable* dismiss) {
  MessageBoxRequest r;
  r.text = LoadResString(textId);
  r.caption = LoadResString(kCaptionString);
  r.flags = flags;
  r.buttonLanguage = ClientSettings.language;
  r.dismiss = dismiss;
  return Show(r);
}

int ShowSecurityCheckFailedBox(const std::string& text) {
  MessageBoxRequest r;
  r.text = text;
  r.caption = LoadResString(kSecurityCheckCaptionString);
  r.flags = MB_OK | MB_SYSTEMMODAL;
  r.buttonLanguage = ClientSettings.language;
  return Show(r);
}

int ShowLoginMessageBox(const std::string& text, uint32_t flags) {
  MessageBoxRequest r;
  r.text = text;
  r.flags = flags;
  r.buttonLanguage = ClientSettings.language;
  return Show(r);
}
