#include "client/core/session_page.h"

#include "platform/desktop.h"

namespace {

// The address as HTML attribute and text: nothing in it (a gateway host is typed by the
// user) ends the attribute or starts markup.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string WriteSessionPage(const std::string& url, const char* fileName, const platform::Waitable* stop) {
  const std::string address = Escaped(url);
  // No referrer: the address, session id and all, goes to no other site.
  const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                           "<meta name=\"referrer\" content=\"no-referrer\">\n"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">\n"
                           "</head><body><a href=\"" + address + "\">" + address + "</a></body></html>\n";
  return platform::WriteDesktopUserFile(fileName, page, stop);
}
