// Threads that come back from native work while the interpreter shuts down.
//
// A method releases the interpreter lock for its native work and takes it
// back at the end (NoGil). Once the interpreter has begun to finalize, taking
// the lock back ends a daemon thread with a forced unwind, which may not pass
// through the destructor that takes it, and the process would abort. The
// module therefore registers an exit hook: it runs with the interpreter
// still whole, before finalization starts, marks the interpreter as shutting
// down and waits until every thread already on its way back holds the lock
// again. A thread that comes back after that parks for good instead: it
// holds nothing (its native work and the locks of that work are done), and
// the process ends around it. The thread that runs the exit hook is never
// parked, so exit hooks that run later may still call methods.
#pragma once

#include <Python.h>

namespace quilfen::bindings {

// Takes the interpreter lock back with `state`, or parks the thread when the
// interpreter is shutting down.
void reenter_interpreter(PyThreadState* state);

// Registers the exit hook with the atexit module; -1 with a Python error set
// on failure.
int register_shutdown_hook();

}  // namespace quilfen::bindings
