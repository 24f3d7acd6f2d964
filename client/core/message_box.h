#pragma once
// Message boxes built from the string table. The user interface installs the
// presenter that shows them; without one (no display, tests) nothing is shown and the
// result is 0, as for a box that cannot be shown.
#include <cstdint>
#include <string>

#include "platform/event.h"

// Flag and result values of the system's message boxes.
constexpr uint32_t MB_OK = 0x0;
constexpr uint32_t MB_OKCANCEL = 0x1;
constexpr uint32_t MB_YESNO = 0x4;
constexpr uint32_t MB_ICONERROR = 0x10;
constexpr uint32_t MB_ICONQUESTION = 0x20;
constexpr uint32_t MB_ICONWARNING = 0x30;
constexpr uint32_t MB_ICONINFORMATION = 0x40;
constexpr uint32_t MB_SYSTEMMODAL = 0x1000;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// What a box shows: texts in UTF-8, the flags, and the language of its buttons.
struct MessageBoxRequest {
  std::string text;
  std::string caption;
  uint32_t flags = 0;
  uint16_t buttonLanguage = 0;
  // May be null. Once signalled, the box closes as unanswered (Cancel, No; OK for a box
  // with one button): a box the exit shows gives way to a second stop request.
  const platform::Waitable* dismiss = nullptr;
};

// Shows the box and returns the button chosen. Called on whichever thread asks.
using MessageBoxPresenter = int (*)(const MessageBoxRequest& request);
void SetMessageBoxPresenter(MessageBoxPresenter presenter);

// The button of a box closed without one: Cancel, No; OK for a box with one button.
int UnansweredButton(uint32_t flags);
// The presenter where no one sees the windows (platform::WindowsUnseen): the box goes to
// standard error (caption and text) and to "client.log", both escaped (a box may show
// the gateway's text), and closes at once as unanswered, so that the program goes on as
// after a click instead of waiting for ever.
int PresentUnseenMessageBox(const MessageBoxRequest& request);

// When the environment variable CORVANE_MESSAGE_BOXES names a file, every box is
// appended to it as one line "caption<TAB>flags in hex<TAB>text" (a backslash, tab or
// line break of the texts written as \\, \t or \n) and answered with its first button
// instead of being shown: unattended runs and tests of the real program.
constexpr const char* kMessageBoxRecordVariable = "CORVANE_MESSAGE_BOXES";

// Text and caption (string 2000) in the thread's UI language; buttons in the language
// of ClientSettings. dismiss as in MessageBoxRequest.
int ShowResMessageBox(uint32_t textId, uint32_t flags, const platform::Waitable* dismiss = nullptr);
// The host check's failure text with caption string 2037, OK only, system-modal.
int ShowSecurityCheckFailedBox(const std::string& text);
// A text of the login windows: empty caption, buttons in the language of ClientSettings.
int ShowLoginMessageBox(const std::string& text, uint32_t flags);
