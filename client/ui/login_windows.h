#pragma once
// Puts the login windows into the program: the server-address and login dialogs of
// start-up and the user's choice of a client certificate when a gateway insists on one.
void InstallLoginWindows();
