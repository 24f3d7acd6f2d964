#pragma once
// The Qt side of the client's start-up: the application object, the user-interface
// loop that also wakes on the exit event, the hidden main dialog and the message
// boxes. InstallQtClientUi fills the user-interface entries of clientParts() and the
// message-box presenter.
#include "client/core/message_box.h"

void InstallQtClientUi(int argc, char** argv);

// The message boxes as the client shows them: the presenter InstallQtClientUi installs.
int PresentQtMessageBox(const MessageBoxRequest& request);

// Creates the application object when it does not exist yet. Without a display the
// client runs on Qt's offscreen platform.
void EnsureQtApplication();

// Destroys the application object (before the program's static objects go).
void ShutdownQtApplication();
