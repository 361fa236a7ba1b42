#include "korvel/py/async_bridge.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "korvel/core/runtime.h"
#include "korvel/py/error_map.h"
#include "korvel/py/gil.h"

namespace korvel::lib::bridge {

namespace {

// What a task keeps of Python. The references are released by drop(), with
// the lock held; whatever is left when the holder goes (the interpreter was
// finalising, or the runtime dropped the task unrun) is leaked, since
// releasing it would need the lock.
struct PyHandles {
  PyRef loop;
  PyRef context;
  PyRef future;

  void drop() {
    loop = PyRef();
    context = PyRef();
    future = PyRef();
  }
  ~PyHandles() {
    (void)loop.release();
    (void)context.release();
    (void)future.release();
  }
};

constexpr const char* kStopCapsule = "korvel.bridge.stop";

void free_stop(PyObject* capsule) {
  delete static_cast<std::stop_source*>(PyCapsule_GetPointer(capsule, kStopCapsule));
}

// future.add_done_callback target: a cancelled future stops its task.
PyObject* on_done(PyObject* capsule, PyObject* future) {
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return nullptr;
  const int yes = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (yes < 0) return nullptr;
  if (yes) {
    auto* stop = static_cast<std::stop_source*>(PyCapsule_GetPointer(capsule, kStopCapsule));
    if (stop != nullptr) stop->request_stop();
  }
  Py_RETURN_NONE;
}

// Runs on the loop thread: (future, failed, value).
PyObject* complete(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  int failed = 0;
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "OpO", &future, &failed, &value)) return nullptr;
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return nullptr;
  const int yes = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (yes < 0) return nullptr;
  if (yes) Py_RETURN_NONE;
  PyObject* r = PyObject_CallMethod(future, failed ? "set_exception" : "set_result", "O", value);
  if (r == nullptr) return nullptr;
  Py_DECREF(r);
  Py_RETURN_NONE;
}

// Stops every task at the interpreter's exit, and counts the tasks not yet
// ended so that the exit hook can wait for them.
std::stop_source g_exit_stop;
std::atomic<long> g_live{0};

// Held by each task's closure from spawn until the closure is destroyed, run
// or not.
struct LiveTask {
  LiveTask() { g_live.fetch_add(1); }
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;
  ~LiveTask() {
    if (g_live.fetch_sub(1) == 1) g_live.notify_all();
  }
};

// The process that imported the module: a forked child has none of its
// threads, so it must not wait for them.
pid_t g_import_pid = 0;

// atexit runs it before the interpreter starts finalising, with the lock
// held: no task takes the lock from here on, running tasks are asked to
// stop (a read ends at its next check, a commit already started runs to its
// end), and the hook returns once every task has ended and the bridge
// threads are joined. The lock is released meanwhile, since a task may be
// waiting for it to finish a delivery.
PyObject* at_interpreter_exit(PyObject*, PyObject*) {
  gil_gate::close();
  if (getpid() != g_import_pid) Py_RETURN_NONE;
  g_exit_stop.request_stop();
  {
    GilRelease unlocked;
    gil_gate::wait_until_empty();
    for (long n = g_live.load(); n != 0; n = g_live.load()) g_live.wait(n);
    shutdown_bridge_runtime();
  }
  Py_RETURN_NONE;
}

PyMethodDef g_on_exit{"_korvel_bridge_exit", at_interpreter_exit, METH_NOARGS, nullptr};

PyMethodDef g_on_done{"_korvel_bridge_done", on_done, METH_O, nullptr};
PyMethodDef g_complete{"_korvel_bridge_complete", complete, METH_VARARGS, nullptr};

// Bridge thread, lock held: hands the outcome to the loop.
void deliver(PyHandles& py, const Deliver& make) {
  PyObject* cancelled = PyObject_CallMethod(py.future.get(), "cancelled", nullptr);
  if (cancelled == nullptr) {
    PyErr_Print();
    return;
  }
  const int yes = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (yes != 0) {
    if (yes < 0) PyErr_Print();
    return;
  }
  bool failed = false;
  PyRef value;
  auto made = make();
  if (made) {
    value = std::move(*made);
  } else {
    failed = true;
    PyErrorState error = PyErrorState::fetch();
    if (error.empty()) {
      raise_internal_fault("asynchronous task failed without an exception");
      error = PyErrorState::fetch();
    }
    value = PyRef::borrow(error.value());
  }
  PyRef fn = PyRef::steal(PyCFunction_New(&g_complete, nullptr));
  PyRef args = fn ? PyRef::steal(Py_BuildValue("(OOiO)", fn.get(), py.future.get(), failed ? 1 : 0, value.get()))
                  : PyRef();
  PyRef method = PyRef::steal(PyObject_GetAttrString(py.loop.get(), "call_soon_threadsafe"));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!fn || !args || !method || !kwargs || PyDict_SetItemString(kwargs.get(), "context", py.context.get()) < 0) {
    PyErr_Print();
    return;
  }
  PyRef done = PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  if (done) return;
  // A loop closed before the outcome came (asyncio.run left the future
  // behind) has nobody to give it to: drop it quietly, as asyncio's own
  // wrapped futures do.
  PyErrorState error = PyErrorState::fetch();
  PyRef closed = PyRef::steal(PyObject_CallMethod(py.loop.get(), "is_closed", nullptr));
  if (closed && PyObject_IsTrue(closed.get()) == 1) return;
  PyErr_Clear();
  error.restore();
  PyErr_Print();
}

}  // namespace

bool register_exit_hook() {
  g_import_pid = getpid();
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef fn = PyRef::steal(PyCFunction_New(&g_on_exit, nullptr));
  if (!fn) return false;
  return PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())) ? true : false;
}

PyObject* spawn(Work work) {
  if (gil_gate::closed()) {
    PyErr_SetString(PyExc_RuntimeError, "cannot start an asynchronous call: the interpreter is shutting down");
    return nullptr;
  }
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
  if (!context) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;

  // Shared by the future's done callback (through the capsule) and the task.
  auto* cancel = new std::stop_source();
  PyRef capsule = PyRef::steal(PyCapsule_New(cancel, kStopCapsule, free_stop));
  if (!capsule) {
    delete cancel;
    return nullptr;
  }
  PyRef callback = PyRef::steal(PyCFunction_New(&g_on_done, capsule.get()));
  if (!callback) return nullptr;
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return nullptr;

  auto py = std::make_shared<PyHandles>();
  py->loop = std::move(loop);
  py->context = std::move(context);
  py->future = future;
  try {
    Runtime& runtime = bridge_runtime();
    auto task = runtime.spawn([py, work = std::move(work), stop = *cancel, live = std::make_unique<LiveTask>()]() mutable {
      Deliver make;
      {
        // The exit hook's stop reaches the work through the task's own source.
        std::stop_callback exit_stop(g_exit_stop.get_token(), [&stop] { stop.request_stop(); });
        try {
          make = work(stop.get_token());
        } catch (const std::exception& e) {
          // The future must still settle: the fault goes to it as the
          // bridge's internal-fault exception.
          std::string what = e.what();
          make = [what]() -> Result<PyRef, PyRaised> { return unexpected(raise_internal_fault(what)); };
        }
      }
      GilHold gil;
      if (!gil) return;  // finalising: the outcome is dropped, the references leak
      // A task that got in just before the exit hook closed the gate
      // delivers nothing either: its loop is most likely closed.
      if (!stop.stop_requested() && !gil_gate::closed()) deliver(*py, make);
      make = nullptr;
      py->drop();
    });
    (void)task;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, (std::string("failed to start the asyncio bridge: ") + e.what()).c_str());
    return nullptr;
  }
  return future.release();
}

}  // namespace korvel::lib::bridge
