#pragma once
// Whether the display a program was given answers, found before Qt is asked for it: Qt
// ends the program (abort, a crash dump) when it cannot open the display it was told to
// use, as with a stale DISPLAY that sudo or an old ssh session kept. No Qt here.
#include <cstdint>
#include <string>

namespace platform {

// How long a display is asked at most: a TCP display's connect, or the child that
// tries a socket in a folder another user can write.
constexpr uint32_t kDisplayAnswerMs = 2000;

// Where the local X servers put their sockets, "X<number>" each.
constexpr const char* kX11SocketFolder = "/tmp/.X11-unix";

// Whether an X server answers at display ("[protocol/][host]:number[.screen]", as in
// DISPLAY). A local display is asked first at the abstract socket named after its path
// in socketFolder, which no file system holds; only when none is there is the path
// itself tried, by a child that runs as the desktop user (DoAsDesktopUser), bounded by
// kDisplayAnswerMs: the folder is one every user may add to, so a name in it can be
// their socket, link or a mount of theirs that never answers, which root never opens.
// Another host's display is a TCP connect to port 6000 + number, made by such a child
// with the host's lookup before it, both within the same bound: a name server that
// never answers holds the check no longer than a silent host. That child looks the name
// up after a fork, so a TCP display is asked only while this process runs no other
// thread (as before Qt starts, PrepareQtEnvironment). false with what went wrong in
// *reason (the system's text).
bool XDisplayAnswers(const std::string& display, const std::string& socketFolder, std::string* reason);

// Whether a Wayland compositor answers at name (WAYLAND_DISPLAY): a socket in
// runtimeFolder (XDG_RUNTIME_DIR) for a plain name, else the path named. Only a socket
// in a runtime folder of this user's alone (runtimeFolderOurs) is tried here; any other
// is tried as the desktop user, as above.
bool WaylandDisplayAnswers(const std::string& name, const std::string& runtimeFolder, bool runtimeFolderOurs,
                           std::string* reason);

}  // namespace platform
