// The id of the calling process, learnt once, and the one place where state
// that a child started by fork() must not inherit is reset.
//
// getpid() is a system call on every use, and the storage layer asks for
// the id on every transaction (to refuse a handle inherited across fork()).
// The id is kept after the first call and forgotten in a child started by
// fork(), whose first call learns its own. A child started by some other
// means than fork() (a raw clone) keeps the parent's id; nothing in this
// program starts one.
//
// Each room that keeps process-wide state a child must start afresh (counts
// of the parent's threads, a mutex one of them may hold) registers its reset
// with on_fork_child; the one pthread_atfork handler runs them in the child,
// after the id is forgotten, in the order they were registered.
#pragma once

#include <sys/types.h>

namespace quilfen::base {

pid_t this_process();

// Runs `reset` in the child of every fork() that starts after this call.
// A reset runs in a process with a single thread: it must not take a lock
// that another thread of the parent may have held. Each room registers once
// (behind its own std::once_flag); the rooms are few and fixed, and one
// more than the slots hold is a fault of this program (it aborts).
void on_fork_child(void (*reset)());

}  // namespace quilfen::base
