#pragma once
// The handler of the gateway's action/SAInfo reply: keys the UDP tunnel's packet
// protection from the reply's two security associations.
#include <cstdint>

// message: the whole reply as ReadPacket leaves it. 1 done, 0 failed.
int32_t ProcessSaInfo(const char* message);
