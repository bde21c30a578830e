// The id of the calling process, learnt once.
//
// getpid() is a system call on every use, and the storage layer asks for
// the id on every transaction (to refuse a handle inherited across fork()).
// The id is kept after the first call and forgotten in a child started by
// fork() (a pthread_atfork handler), whose first call learns its own. A
// child started by some other means than fork() (a raw clone) keeps the
// parent's id; nothing in this program starts one.
#pragma once

#include <sys/types.h>

namespace quilfen::base {

pid_t this_process();

}  // namespace quilfen::base
