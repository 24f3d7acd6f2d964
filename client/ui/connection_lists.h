#pragma once
// The rows of the Connection Details and Overlapping Resource Information lists, as a
// snapshot of the session's records taken when the window opens.
#include <array>
#include <string>
#include <vector>

// Name and value: the virtual address ("IP", string 137) and the prefix length
// ("Mask", string 138), with the names in the thread's UI language.
std::vector<std::array<std::string, 2>> DetailsRows();

// One row per overlapping resource: its network, its prefix length and the network
// it is reached through. A resource whose replacement network is already listed is
// left out; resources that do not overlap never appear.
std::vector<std::array<std::string, 3>> OverlapRows();
