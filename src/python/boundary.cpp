// The once-per-process objects, errors and the signal watch of the module's boundary.
#include "bridge.hpp"

namespace vornask::py {

// ---------------------------------------------------------------------------
// Once-per-process objects

std::mutex g_once_mutex;

// Creates the object once; a waiting thread waits detached from the
// interpreter so the creating thread can always re-attach.
PyObject* get_or_create(std::atomic<PyObject*>& slot, PyObject* (*create)()) {
  if (PyObject* p = slot.load(std::memory_order_acquire)) return p;
  PyThreadState* ts = PyEval_SaveThread();
  std::unique_lock lock(g_once_mutex);
  PyEval_RestoreThread(ts);
  PyObject* p = slot.load(std::memory_order_acquire);
  if (!p) {
    p = create();  // must not come back here: the lock is not re-entrant
    if (p) slot.store(p, std::memory_order_release);
  }
  return p;
}

std::atomic<PyObject*> g_git_error{nullptr};
std::atomic<PyObject*> g_timeout_error{nullptr};
std::atomic<PyObject*> g_fault{nullptr};
std::atomic<PyObject*> g_sequence_abc{nullptr};

void raise_fault(const std::string& message);

PyObject* make_exception(const char* name, PyObject* base) {
  return PyErr_NewExceptionWithDoc(name, nullptr, base, nullptr);
}

// A refused type makes the import fail with the internal-fault exception.
// Raised only after the once-lock is given up: the fault type is made under
// that same lock.
PyObject* checked_exception_type(PyObject* type, const char* name) {
  if (!type) {
    PyErr_Clear();
    raise_fault(std::string("Failed to initialize new exception type.: ") + name);
  }
  return type;
}

PyObject* git_error_type() {
  return checked_exception_type(
      get_or_create(g_git_error, [] { return make_exception("_vornask.GitError", PyExc_Exception); }),
      "_vornask.GitError");
}
PyObject* timeout_error_type() {
  return checked_exception_type(get_or_create(g_timeout_error,
                                              [] {
                                                return make_exception("_vornask.ComputeTimeoutError",
                                                                      PyExc_TimeoutError);
                                              }),
                                "_vornask.ComputeTimeoutError");
}
// The internal-fault exception: a BaseException, so `except Exception` does not swallow it.
PyObject* fault_type() {
  return get_or_create(g_fault, [] { return make_exception("_vornask.InternalFault", PyExc_BaseException); });
}
PyObject* sequence_abc() {
  return get_or_create(g_sequence_abc, [] {
    PyObject* mod = PyImport_ImportModule("collections.abc");
    if (!mod) return static_cast<PyObject*>(nullptr);
    PyObject* seq = PyObject_GetAttrString(mod, "Sequence");
    Py_DECREF(mod);
    return seq;
  });
}

// Sets `type(text)`; bytes that are not UTF-8 become U+FFFD instead of the
// decoding error replacing the exception.
void set_error_text(PyObject* type, std::string_view text) {
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!msg) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

void raise_fault(const std::string& message) {
  PyObject* t = fault_type();
  if (!t) {
    // Without its own type the fault still must not pass silently.
    PyErr_Clear();
    t = PyExc_SystemError;
  }
  set_error_text(t, message);
}

// ---------------------------------------------------------------------------
// Boundary


bool runs_signal_handlers() { return _PyOS_IsMainThread() != 0; }

thread_local const std::atomic<bool>* t_call_interrupted = nullptr;

bool call_interrupted() { return t_call_interrupted && t_call_interrupted->load(std::memory_order_acquire); }

PyObject* raise_engine_error(const Error& e) {
  if (const GitError* g = e.git()) {
    if (PyObject* t = git_error_type()) set_error_text(t, g->display());
    return nullptr;
  }
  if (const SymbolQueryError* s = e.symbol_query()) {
    set_error_text(s->malformed ? PyExc_ValueError : PyExc_LookupError, s->message);
    return nullptr;
  }
  set_error_text(e.is_bad_argument() ? PyExc_ValueError : PyExc_RuntimeError, e.display());
  return nullptr;
}

}  // namespace vornask::py
