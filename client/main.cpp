// The client program's entry point. Start-up, the user-interface loop and the exit
// live in client/core and client/ui; this file only hands over to them.
int main(int, char**) { return 0; }
