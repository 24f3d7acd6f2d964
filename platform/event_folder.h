#pragma once
// The folder of the machine-wide names of the programs (EventFolder(): the named events'
// sockets and the files of the locks they share): one that only root, or this
// program's user, may write, so that no other user can take, swap or open a name in it
// first. It is opened once and every later step names its entries through that
// descriptor, so the folder that was checked is the one used.
#include <sys/types.h>

#include "platform/unique_fd.h"

namespace platform {

// Whether uid is root or this program's user: the owners whose entries of the folder
// are the programs' own.
bool TrustedOwner(uid_t uid);

// The folder, made (with the folders above it) when create is set and it is missing.
// Invalid when it is missing, a link, or a folder that someone else may write.
UniqueFd OpenEventFolder(bool create);

}  // namespace platform
