#pragma once
// Puts the host check into the session: the policy check of the set-up, the periodic
// re-check, and the teardown's device restore and policy reset.
void InstallHostCheck();
