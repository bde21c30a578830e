#include "py/shutdown.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "py/ref.h"

namespace quilfen::bindings {

namespace {

// The interpreter is one per process, and so is its shutdown: this state is
// process-wide because the interpreter's lifetime is.
struct Shutdown {
  std::mutex mu;
  std::condition_variable returned;
  bool started = false;
  std::thread::id hook_thread;
  size_t returning = 0;  // threads between the check and holding the lock
};

// Never destroyed: parked threads outlive exit.
Shutdown* process_shutdown = new Shutdown;

Shutdown& shutdown_state() { return *process_shutdown; }

// A child started by fork() has only the thread that forked: the threads
// its parent counted on their way back are not there to come back, and one
// of them may have held the mutex. The child starts with a state of its own
// (the parent's copy is left as it is; destroying it could meet that held
// mutex).
void fresh_state_in_child() { process_shutdown = new Shutdown; }

[[noreturn]] void park() {
  for (;;) ::pause();
}

// A thread on its way back gets the lock within the interpreter's switch
// interval; the wait is bounded all the same, so that a thread that never
// comes back cannot hold up the exit.
constexpr auto kReturnWait = std::chrono::seconds(2);

PyObject* on_exit(PyObject*, PyObject*) {
  Shutdown& s = shutdown_state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.started = true;
    s.hook_thread = std::this_thread::get_id();
  }
  Py_BEGIN_ALLOW_THREADS;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.returned.wait_for(lock, kReturnWait, [&] { return s.returning == 0; });
  }
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef on_exit_def = {"_quilfen_shutdown", on_exit, METH_NOARGS, nullptr};

}  // namespace

void reenter_interpreter(PyThreadState* state) {
  Shutdown& s = shutdown_state();
  {
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.started && s.hook_thread != std::this_thread::get_id()) {
      lock.unlock();
      park();
    }
    ++s.returning;
  }
  PyEval_RestoreThread(state);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    --s.returning;
  }
  s.returned.notify_all();
}

int register_shutdown_hook() {
  static std::once_flag forks;
  std::call_once(forks, [] { base::on_fork_child(fresh_state_in_child); });
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Ref hook(PyCFunction_New(&on_exit_def, nullptr));
  if (!hook) return -1;
  Ref done(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return done ? 0 : -1;
}

}  // namespace quilfen::bindings
