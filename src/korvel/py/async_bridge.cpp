#include "korvel/py/async_bridge.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "korvel/core/runtime.h"
#include "korvel/py/error_map.h"
#include "korvel/py/gil.h"

namespace korvel::lib::bridge {

namespace {

// What a task keeps of Python: touched and released only under the lock.
struct PyHandles {
  PyRef loop;
  PyRef context;
  PyRef future;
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

// Set by an atexit hook: once the interpreter shuts down, a task that ends
// must not take the interpreter lock (the thread could hang or be killed
// inside it); its outcome and its Python references are left behind.
std::atomic<bool> g_finalizing{false};
std::once_flag g_hook_once;

PyObject* on_exit(PyObject*, PyObject*) {
  g_finalizing.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef g_on_exit{"_korvel_bridge_exit", on_exit, METH_NOARGS, nullptr};

// Registers the hook once per process; a failure to register is printed and
// leaves delivery as it is.
void register_exit_hook() {
  std::call_once(g_hook_once, [] {
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    PyRef fn = PyRef::steal(PyCFunction_New(&g_on_exit, nullptr));
    PyRef done = atexit && fn ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()))
                              : PyRef();
    if (!done) PyErr_Print();
  });
}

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
  if (!done) PyErr_Print();
}

}  // namespace

PyObject* spawn(Work work) {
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

  auto* stop = new std::stop_source();
  const std::stop_token token = stop->get_token();
  PyRef capsule = PyRef::steal(PyCapsule_New(stop, kStopCapsule, free_stop));
  if (!capsule) {
    delete stop;
    return nullptr;
  }
  PyRef callback = PyRef::steal(PyCFunction_New(&g_on_done, capsule.get()));
  if (!callback) return nullptr;
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return nullptr;

  register_exit_hook();
  auto py = std::make_shared<PyHandles>(PyHandles{std::move(loop), std::move(context), future});
  try {
    Runtime& runtime = bridge_runtime();
    auto task = runtime.spawn([py, work = std::move(work), token]() mutable {
      Deliver make;
      try {
        make = work(token);
      } catch (const std::exception& e) {
        // The future must still settle: the fault goes to it as the
        // bridge's internal-fault exception.
        std::string what = e.what();
        make = [what]() -> Result<PyRef, PyRaised> { return unexpected(raise_internal_fault(what)); };
      }
      if (g_finalizing.load(std::memory_order_acquire)) {
        // Deliberately leaked: releasing them needs the interpreter lock.
        new std::shared_ptr<PyHandles>(std::move(py));
        return;
      }
      GilHold gil;
      if (!token.stop_requested()) deliver(*py, make);
      make = nullptr;
      py.reset();  // the Python references go while the lock is held
    });
    (void)task;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, (std::string("failed to start the asyncio bridge: ") + e.what()).c_str());
    return nullptr;
  }
  return future.release();
}

}  // namespace korvel::lib::bridge
