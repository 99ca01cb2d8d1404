// The CPython face of the engine: the only file that includes Python.h.
//
// Every entry from Python runs inside `guarded`, so a C++ exception becomes
// the internal-fault exception instead of unwinding into the interpreter.
// Engine work runs with the thread detached from the interpreter and only on
// owned copies of the arguments.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/analytics.hpp"
#include "base/error.hpp"
#include "git/git.hpp"
#include "hook/core.hpp"
#include "hook/fingerprint.hpp"
#include "impact/impact.hpp"
#include "pipeline/locate.hpp"
#include "pipeline/pipeline.hpp"
#include "render/render.hpp"
#include "run/resource.hpp"
#include "lang/sanitize.hpp"
#include "rank/modes.hpp"
#include "lang/tokens.hpp"

namespace {

using namespace vornask;

// ---------------------------------------------------------------------------
// Once-per-process objects

std::mutex g_once_mutex;

// Creates the object once; a waiting thread waits detached from the
// interpreter so the creating thread can always re-attach.
PyObject* get_or_create(std::atomic<PyObject*>& slot, PyObject* (*create)()) {
  // Once the object exists, callers take neither the mutex nor the detour through detaching. The
  // acquire load pairs with the release store below, so whoever sees the pointer also sees the
  // finished object.
  if (PyObject* p = slot.load(std::memory_order_acquire)) return p;
  PyThreadState* ts = PyEval_SaveThread();
  std::unique_lock lock(g_once_mutex);
  PyEval_RestoreThread(ts);
  // Read again under the lock: two threads can both find the slot empty above, and the second to
  // get the mutex must take the first one's object. Two GitError types, say, would mean that an
  // `except` naming one misses the other.
  PyObject* p = slot.load(std::memory_order_acquire);
  if (!p) {
    p = create();  // must not come back here: the lock is not re-entrant
    // A failed create leaves the slot null and its Python error set, so the caller gets null and a
    // later call tries again. A stored object keeps its reference for the rest of the process, and
    // callers only borrow it.
    if (p) slot.store(p, std::memory_order_release);
  }
  return p;
}

// These slots start null and are filled on first use by get_or_create. Each owns one reference
// that is not given back, so a pointer read from them stays valid without counting.
std::atomic<PyObject*> g_git_error{nullptr};
std::atomic<PyObject*> g_timeout_error{nullptr};
std::atomic<PyObject*> g_fault{nullptr};
std::atomic<PyObject*> g_sequence_abc{nullptr};

// Declared ahead because checked_exception_type reports through it, while its definition needs
// fault_type, which comes further down.
void raise_fault(const std::string& message);

// The name is dotted: CPython takes "_vornask.GitError" apart into the __module__ "_vornask" and
// the class name "GitError". The two nulls are the docstring and the extra class attributes.
// Returns a new reference, or null with an error set.
PyObject* make_exception(const char* name, PyObject* base) {
  return PyErr_NewExceptionWithDoc(name, nullptr, base, nullptr);
}

// A refused type makes the import fail with the internal-fault exception.
// Raised only after the once-lock is given up: the fault type is made under
// that same lock.
PyObject* checked_exception_type(PyObject* type, const char* name) {
  if (!type) {
    // The error that creation left behind is dropped, because the fault replaces it. Null still
    // goes back, so callers test the pointer and find an error set.
    PyErr_Clear();
    raise_fault(std::string("Failed to initialize new exception type.: ") + name);
  }
  return type;
}

PyObject* git_error_type() {
  // get_or_create is evaluated as an argument, so it has returned and dropped the mutex before
  // checked_exception_type starts. Creating and checking inside the lambda instead would deadlock
  // as soon as creation failed.
  return checked_exception_type(
      get_or_create(g_git_error, [] { return make_exception("_vornask.GitError", PyExc_Exception); }),
      "_vornask.GitError");
}
PyObject* timeout_error_type() {
  // Derives from the builtin TimeoutError, so Python code that catches TimeoutError catches this
  // one too.
  return checked_exception_type(get_or_create(g_timeout_error,
                                              [] {
                                                return make_exception("_vornask.ComputeTimeoutError",
                                                                      PyExc_TimeoutError);
                                              }),
                                "_vornask.ComputeTimeoutError");
}
// The internal-fault exception: a BaseException, so `except Exception` does not swallow it.
PyObject* fault_type() {
  // Does not go through checked_exception_type: that calls raise_fault, which calls back here, so
  // a creation that kept failing would recurse without end. raise_fault deals with the null
  // itself.
  return get_or_create(g_fault, [] { return make_exception("_vornask.InternalFault", PyExc_BaseException); });
}
// The abstract class that to_text_list tests other sequence types against. It is kept after the
// first lookup, so later calls do not import again.
PyObject* sequence_abc() {
  return get_or_create(g_sequence_abc, [] {
    // An import runs Python code and may let go of the interpreter while the mutex is held. That
    // is fine because threads waiting in get_or_create are detached and do not keep this one from
    // attaching again.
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
  // If the message itself cannot be made, the error of this call stays set, so the caller still
  // returns null with an error pending.
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!msg) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

void raise_fault(const std::string& message) {
  // May take the once mutex, so raise_fault must not be reached from inside a create function that
  // get_or_create is running.
  PyObject* t = fault_type();
  if (!t) {
    // Without its own type the fault still must not pass silently.
    PyErr_Clear();
    t = PyExc_SystemError;
  }
  // Setting the new error replaces one that was pending, so the fault is what the caller sees.
  set_error_text(t, message);
}

// ---------------------------------------------------------------------------
// Boundary

// Thrown once a Python exception is set that must reach the caller as it is:
// the one a signal handler raised while engine work ran.
struct PythonErrorSet {};

// Turns the ways out of f into the C API's convention: a value, or null with an error set.
// PythonErrorSet has a handler of its own, with nothing to do, because it is no std::exception:
// `catch (...)` would otherwise replace a pending KeyboardInterrupt with the internal fault. The
// result type must be constructible from nullptr, as PyObject* is.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const PythonErrorSet&) {
  } catch (const std::exception& e) {
    raise_fault(std::string("internal fault: ") + e.what());
  } catch (...) {
    raise_fault("internal fault");
  }
  return decltype(f())(nullptr);
}

// Only the main thread of the main interpreter runs Python's signal handlers;
// a call anywhere else has no signal to watch for.
bool runs_signal_handlers() { return _PyOS_IsMainThread() != 0; }

// How long the main thread waits for engine work before it looks at the
// signals again: well inside the half second a Ctrl-C may take to be felt.
constexpr std::chrono::milliseconds kSignalSlice{50};

// Set on a worker's thread while it runs a call's work: whether the call gave
// up on it because a signal handler raised.
thread_local const std::atomic<bool>* t_call_interrupted = nullptr;

// Whether the running call has been given up after a signal; its result will
// not be seen, so nothing should be kept on its behalf.
bool call_interrupted() { return t_call_interrupted && t_call_interrupted->load(std::memory_order_acquire); }

// Runs `f` with the thread detached from the interpreter; an exception from
// `f` is carried back and rethrown once the thread is attached again.
//
// On the main thread `f` runs on a worker of its own, under a cancel flag of
// the call's own, while the caller wakes every slice to run the signal
// handlers: one that raises (Ctrl-C's KeyboardInterrupt) cancels the run as a
// CancelToken would, waits for the worker to stop and reaches the caller as
// that exception. The caller's own token, if one is current, is passed on to
// the call's flag at every slice.
//
// The engine keeps the call's git timeout in a per-thread slot; it is put
// back afterwards, so one call's timeout never bounds a later call on the
// same Python thread that passes none.
//
// `watch` false runs `f` on the calling thread anyway: for work too short to
// be worth a thread, which costs more than the work itself.
template <class F>
auto released(F&& f, bool watch = true) -> decltype(f()) {
  // The value is parked here until the thread is attached again. An optional lets f return a type
  // without a default constructor, such as an engine Result.
  std::optional<decltype(f())> out;
  std::exception_ptr error;
  // Taken on the calling thread before f can change the slot, and restored on both paths below,
  // also when f threw.
  const std::uint64_t saved_timeout = run_timeout_secs();
  // PyErr_CheckSignals runs no handlers off the main thread, so a worker and its polling would
  // gain nothing there. f then runs right here, detached, with the thread's current cancel token
  // left in force.
  if (!watch || !runs_signal_handlers()) {
    PyThreadState* ts = PyEval_SaveThread();
    try {
      out.emplace(f());
    } catch (...) {
      // The exception is held back because leaving now would skip PyEval_RestoreThread: the
      // handlers in `guarded` would then call the C API from a thread that is not attached.
      error = std::current_exception();
    }
    set_run_timeout_secs(saved_timeout);
    PyEval_RestoreThread(ts);
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
  // Two flags, so that a Ctrl-C cancels this call alone: own is set, while the CancelToken the
  // caller may be running under stays as it was.
  const CancelFlag outer = current_cancel_token();
  const CancelFlag own = new_cancel_flag();
  // Copies a true and nothing else. Copying the value as it is would let a false from the outer
  // token undo a cancel that own already carries.
  auto pass_on_outer = [&] {
    if (outer && outer->load(std::memory_order_acquire)) own->store(true, std::memory_order_release);
  };
  // Passed on once before the worker starts, so a token cancelled earlier is seen at once instead
  // of after the first slice of 50 ms.
  pass_on_outer();
  // Lives outside the block that holds the task, because the worker reads it through
  // t_call_interrupted and it has to outlast that task.
  std::atomic<bool> interrupted{false};
  PyThreadState* ts = PyEval_SaveThread();
  {
    // Declared before the task and so destroyed after it: own stays the current token for as long
    // as the task object exists.
    CancelTokenScope call_token(own);
    AsideTask work([&] {
      struct Mark {
        // The swap is undone by the destructor, also when f throws. A thread that went on to other
        // work would otherwise be left pointing at a flag in this stack frame.
        explicit Mark(const std::atomic<bool>* flag) : saved(std::exchange(t_call_interrupted, flag)) {}
        ~Mark() { t_call_interrupted = saved; }
        const std::atomic<bool>* saved;
      } mark(&interrupted);
      out.emplace(f());
    });
    // Work of 120 ms shows the rhythm: the caller wakes at 50 and 100 ms, checks tokens and
    // signals each time, and leaves the loop during the third wait.
    while (!work.wait_for(kSignalSlice)) {
      pass_on_outer();
      // Signal handlers are Python code, so the thread attaches for the check and detaches again
      // straight after; the worker's engine work goes on meanwhile. ts is renewed because each
      // PyEval_SaveThread returns the state that the next restore needs.
      PyEval_RestoreThread(ts);
      const bool raised = PyErr_CheckSignals() < 0;
      ts = PyEval_SaveThread();
      if (raised) {
        // interrupted is set before own, both with release order. Work that notices the cancel by
        // an acquire load of own therefore also finds call_interrupted() true, and does not record
        // a result that nobody will see.
        interrupted.store(true, std::memory_order_release);
        own->store(true, std::memory_order_release);
        break;
      }
    }
    try {
      // Also reached after the break, and it must be: f refers to the caller's locals, so this
      // frame cannot be left while the worker still runs. What f threw is caught and kept until
      // the thread is attached.
      work.wait();
    } catch (...) {
      error = std::current_exception();
    }
  }
  set_run_timeout_secs(saved_timeout);
  PyEval_RestoreThread(ts);
  // An interrupt wins over both an error and a finished result. The handler's exception is still
  // pending in this thread, and returning a value along with it would break the C API's rule that
  // a result and an error exclude each other.
  if (interrupted.load(std::memory_order_acquire)) throw PythonErrorSet{};
  if (error) std::rethrow_exception(error);
  // Reached only when f returned normally, so the optional holds a value.
  return std::move(*out);
}

// Getters and repr cross the same boundary as the functions.
template <PyObject* (*F)(PyObject*, void*)>
PyObject* guarded_get(PyObject* self, void* closure) {
  // The getter is a template argument, so guarded_get<graph_status> is an ordinary function
  // pointer of the type a PyGetSetDef row needs.
  return guarded([&] { return F(self, closure); });
}
template <PyObject* (*F)(PyObject*)>
PyObject* guarded_repr(PyObject* self) {
  return guarded([&] { return F(self); });
}

// Picks the Python exception for an engine error: the git and symbol cases first, then ValueError
// for a bad argument and RuntimeError for the rest. It returns null in each case, so callers can
// write `return raise_engine_error(...)`.
PyObject* raise_engine_error(const Error& e) {
  if (const GitError* g = e.git()) {
    // When the GitError type cannot be made, its getter has already raised the internal fault, so
    // the null returned next still has an error behind it.
    if (PyObject* t = git_error_type()) set_error_text(t, g->display());
    return nullptr;
  }
  if (const SymbolQueryError* s = e.symbol_query()) {
    // A query that cannot be parsed is a ValueError; one that is well formed but fails otherwise
    // is a LookupError.
    set_error_text(s->malformed ? PyExc_ValueError : PyExc_LookupError, s->message);
    return nullptr;
  }
  set_error_text(e.is_bad_argument() ? PyExc_ValueError : PyExc_RuntimeError, e.display());
  return nullptr;
}

// ---------------------------------------------------------------------------
// Argument conversion. Each converter returns false with a Python error set;
// `noted` then adds the note naming the parameter.

void add_parameter_note(PyObject* exc, const char* name) {
  // Calls a Python method, so the error indicator must be clear on entry; `noted` takes the
  // exception out before calling. The text reads, for example, while processing 'alpha'.
  std::string note = std::string("while processing '") + name + "'";
  PyObject* r = PyObject_CallMethod(exc, "add_note", "s", note.c_str());
  if (r) {
    Py_DECREF(r);
  } else {
    // add_note exists from Python 3.11 on. On an older interpreter the failed call is cleared here
    // and the original exception goes on without its note.
    PyErr_Clear();
  }
}

// Returns false in every case, so a converter can set its error and finish with `return
// noted(name)`. The exception keeps its type and message and only gains the note.
bool noted(const char* name) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
  if (exc) add_parameter_note(exc, name);
  PyErr_SetRaisedException(exc);
#else
  // Before 3.12 the pending error may still be a type with a bare message. Normalising makes it a
  // real exception object, which add_note needs; afterwards the three parts are put back.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) add_parameter_note(value, name);
  PyErr_Restore(type, value, tb);
#endif
  return false;
}

// An optional argument that was not passed is still the nullptr its variable started with, since
// the argument parser leaves it untouched. It counts the same as an explicit None.
bool is_none(PyObject* o) { return o == nullptr || o == Py_None; }

// Copies a str into out as UTF-8 and refuses other types with a TypeError; None is refused too, so
// optional arguments are tested with is_none first.
bool to_text(PyObject* o, const char* name, std::string& out) {
  if (!o || !PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", o ? Py_TYPE(o)->tp_name : "NoneType");
    return noted(name);
  }
  Py_ssize_t n = 0;
  // The buffer belongs to the str object, so the bytes are copied before engine work runs
  // detached. The length is used, not a terminator, so NUL characters survive. A str with a lone
  // surrogate has no UTF-8 form and fails here with UnicodeEncodeError.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return noted(name);
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

// A path: a str, or an os.PathLike whose __fspath__ gives one. Any other
// object is refused as to_text refuses it.
bool to_path(PyObject* o, const char* name, std::string& out) {
  // __fspath__ is looked up on the type and not on the instance, as os.fspath does. bytes goes to
  // to_text along with str, and is refused there with the usual TypeError.
  if (!o || PyUnicode_Check(o) || PyBytes_Check(o) ||
      !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__")) {
    return to_text(o, name, out);
  }
  PyObject* fs = PyOS_FSPath(o);
  if (!fs) return noted(name);
  // __fspath__ may legally return bytes; passing its result through to_text refuses that too, so
  // out receives text or nothing.
  const bool ok = to_text(fs, name, out);
  Py_DECREF(fs);
  return ok;
}

// A directory argument: a path without NUL bytes, which the operating system
// would cut the path at (Python's own file functions refuse them alike).
bool to_root(PyObject* o, std::string& out) {
  if (!to_path(o, "root_dir", out)) return false;
  // The std::string keeps its full length, so a NUL in the middle is still there to be found:
  // "a\0b" arrives as three characters.
  if (out.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return noted("root_dir");
  }
  return true;
}

// None leaves out untouched, which is nullopt for the fresh optionals the callers pass. The local
// string keeps a failed conversion from leaving a half-set value.
bool to_opt_text(PyObject* o, const char* name, std::optional<std::string>& out) {
  if (is_none(o)) return true;
  std::string s;
  if (!to_text(o, name, s)) return false;
  out = std::move(s);
  return true;
}

// A list of texts; of paths (str or os.PathLike) when `paths` is set.
bool to_text_list(PyObject* o, const char* name, std::vector<std::string>& out, bool paths = false) {
  // A str is itself a sequence of one-character strings, so without this test "abc" would be taken
  // as the three entries "a", "b" and "c".
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list of strings");
    return noted(name);
  }
  // Lists and tuples are accepted by a plain type check, which spares the usual call the lookup of
  // the abstract class.
  bool seq = PyList_Check(o) || PyTuple_Check(o);
  if (!seq) {
    PyObject* abc = sequence_abc();
    if (!abc) return noted(name);
    // Other types must count as collections.abc.Sequence. Sets, dicts and generators are refused,
    // although PySequence_List below would take them, as it takes whatever can be iterated.
    int r = PyObject_IsInstance(o, abc);
    if (r < 0) return noted(name);
    seq = r == 1;
  }
  if (!seq) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to a sequence of strings", Py_TYPE(o)->tp_name);
    return noted(name);
  }
  // A private copy: another thread may change the caller's list while its
  // items are read, and without the interpreter lock nothing stops it.
  PyObject* fast = PySequence_List(o);
  if (!fast) return noted(name);
  Py_ssize_t n = PyList_GET_SIZE(fast);
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(fast, i);
    // In path mode a str takes the common route further down and other objects go through to_path.
    // That function has already added the note, hence the plain false instead of a second call to
    // noted.
    if (paths && !PyUnicode_Check(item)) {
      std::string text;
      if (!to_path(item, name, text)) {
        // The private list is released on each way out of the loop. Until then it also keeps the
        // item alive while its __fspath__ runs Python code.
        Py_DECREF(fast);
        return false;
      }
      out.push_back(std::move(text));
      continue;
    }
    if (!PyUnicode_Check(item)) {
      // The message is formatted before the list is released: item is borrowed from that list and
      // may not outlive it.
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(item)->tp_name);
      Py_DECREF(fast);
      return noted(name);
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(item, &len);
    if (!s) {
      Py_DECREF(fast);
      return noted(name);
    }
    // The characters are copied because they belong to the item, which the release of the list may
    // free.
    out.emplace_back(s, static_cast<std::size_t>(len));
  }
  Py_DECREF(fast);
  return true;
}

// Keeps None and an empty list apart: None leaves out as nullopt, while [] gives a vector that is
// present and has no entries.
bool to_opt_text_list(PyObject* o, const char* name, std::optional<std::vector<std::string>>& out) {
  if (is_none(o)) return true;
  std::vector<std::string> v;
  if (!to_text_list(o, name, v)) return false;
  out = std::move(v);
  return true;
}

// Unsigned integer up to `max`; only `int` (and its subclasses) unless `index` allows __index__.
bool to_unsigned(PyObject* o, const char* name, unsigned long long max, bool index, unsigned long long& out) {
  PyObject* num = nullptr;
  // bool is a subclass of int, so True passes as 1. Both accepting branches leave num as an owned
  // reference, which lets a single Py_DECREF serve either.
  if (PyLong_Check(o)) {
    num = o;
    Py_INCREF(num);
  } else if (index && !PyFloat_Check(o) && Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_index) {
    // __index__ can run Python code and raise; its error is passed on with the parameter's name
    // added.
    num = PyNumber_Index(o);
    if (!num) return noted(name);
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", Py_TYPE(o)->tp_name);
    return noted(name);
  }
  int overflow = 0;
  // The signed probe tells a negative value from one that is merely large. -5 gives probe -5 with
  // overflow 0, -2**70 gives overflow -1, and both are refused. 2**63 gives overflow 1 and goes on
  // to the unsigned conversion.
  long long sign_probe = PyLong_AsLongLongAndOverflow(num, &overflow);
  if (overflow < 0 || (overflow == 0 && sign_probe < 0)) {
    Py_DECREF(num);
    PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
    return noted(name);
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(num);
  Py_DECREF(num);
  // The largest value, 18446744073709551615, has the same bits as the error result -1, so only the
  // error indicator tells them apart. 2**64 does fail here, with CPython's own OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return noted(name);
  // Catches what fits 64 bits but not the parameter: with the limit 4294967295, a budget of
  // 4294967296 stops here instead of being cut to 0 by a later cast.
  if (v > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return noted(name);
  }
  out = v;
  return true;
}

// Passes index as false, so a numpy integer, which is no int subclass, is refused as a budget
// although to_seconds would take it as a timeout. After the range check the cast cannot lose bits.
bool to_opt_u32(PyObject* o, const char* name, std::optional<std::uint32_t>& out) {
  if (is_none(o)) return true;
  unsigned long long v = 0;
  if (!to_unsigned(o, name, 4294967295ULL, false, v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// None stands for the default; 0 does not and is passed on as given. The full 64-bit range is
// accepted, and so are objects with __index__, but a float such as 1.5 is a TypeError.
bool to_seconds(PyObject* o, const char* name, std::uint64_t& out) {
  if (is_none(o)) {
    out = kDefaultTimeoutSecs;
    return true;
  }
  unsigned long long v = 0;
  if (!to_unsigned(o, name, ~0ULL, true, v)) return false;
  out = v;
  return true;
}

// Like to_seconds, but the default comes from the caller and __index__ is not accepted. A negative
// count is an OverflowError from to_unsigned.
bool to_count(PyObject* o, const char* name, std::uint64_t dflt, std::uint64_t& out) {
  if (is_none(o)) {
    out = dflt;
    return true;
  }
  unsigned long long v = 0;
  if (!to_unsigned(o, name, ~0ULL, false, v)) return false;
  out = v;
  return true;
}

bool to_f64(PyObject* o, const char* name, double dflt, double& out) {
  if (is_none(o)) {
    out = dflt;
    return true;
  }
  // Accepts int and objects with __float__ besides float. NaN and infinity pass unchanged, as no
  // range is checked here.
  double v = PyFloat_AsDouble(o);
  // -1.0 is both a possible value and the error result, so the error indicator has to decide.
  if (v == -1.0 && PyErr_Occurred()) return noted(name);
  out = v;
  return true;
}

// The 0.0 handed to to_f64 is not used as a default: None has already returned above, leaving out
// as nullopt.
bool to_opt_f64(PyObject* o, const char* name, std::optional<double>& out) {
  if (is_none(o)) return true;
  double v = 0;
  if (!to_f64(o, name, 0.0, v)) return false;
  out = v;
  return true;
}

// Strict on purpose of the type: 0, 1 or "no" raise a TypeError instead of being judged by their
// truth value. None and an argument not passed mean false.
bool to_flag(PyObject* o, const char* name, bool& out) {
  if (is_none(o)) {
    out = false;
    return true;
  }
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  // numpy's boolean scalar is no bool subclass but means one.
  std::string tname = Py_TYPE(o)->tp_name;
  // The type is recognised by its name, so numpy need not be imported. Both spellings of the
  // scalar's name are accepted.
  if (tname == "numpy.bool_" || tname == "numpy.bool") {
    int r = PyObject_IsTrue(o);
    if (r < 0) return noted(name);
    out = r == 1;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", Py_TYPE(o)->tp_name);
  return noted(name);
}

// Signed, unlike the other integer converters, because py_build_impact gives a negative budget a
// meaning. A value outside 64 bits raises OverflowError from PyLong_AsLongLong.
bool to_i64(PyObject* o, const char* name, std::optional<long long>& out) {
  if (is_none(o)) return true;
  if (!PyLong_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", Py_TYPE(o)->tp_name);
    return noted(name);
  }
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return noted(name);
  out = v;
  return true;
}

// The scoring mode is converted as text with the other arguments and parsed
// only once every argument has converted.
bool to_mode_text(PyObject* o, std::optional<std::string>& out) { return to_opt_text(o, "scoring_mode", out); }

// No text means the default mode. An unknown name raises ValueError with the parser's own message
// and without a parameter note.
bool parse_mode(const std::optional<std::string>& text, ScoringMode& out) {
  if (!text) {
    out = kDefaultScoringMode;
    return true;
  }
  auto m = parse_scoring_mode(*text);
  if (!m) {
    set_error_text(PyExc_ValueError, m.error());
    return false;
  }
  out = *m;
  return true;
}

// ---------------------------------------------------------------------------
// JSON to Python

// Appends a new reference to a list and gives it up; false (with the
// Python error set) when the item could not be made or appended.
bool append_new(PyObject* list, PyObject* item) {
  // Accepts null so that the call making the item can be nested in the argument list; the error
  // from that call is then still pending.
  if (!item) return false;
  int rc = PyList_Append(list, item);
  Py_DECREF(item);
  return rc == 0;
}

// A scalar as a new Python value; an empty list or dict for a container.
PyObject* json_node_to_python(const nlohmann::ordered_json& v) {
  using V = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case V::null:
    case V::discarded:
      Py_RETURN_NONE;
    case V::boolean:
      return PyBool_FromLong(v.get<bool>() ? 1 : 0);
    case V::number_unsigned:
      return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case V::number_integer:
      return PyLong_FromLongLong(v.get<std::int64_t>());
    case V::number_float: {
      double d = v.get<double>();
      // NaN and the infinities become None, matching JSON, which has no number for them.
      if (!std::isfinite(d)) Py_RETURN_NONE;
      return PyFloat_FromDouble(d);
    }
    case V::string: {
      const auto& s = v.get_ref<const std::string&>();
      // get_ref reads the string in place instead of copying it. Invalid UTF-8 becomes U+FFFD, so
      // odd bytes in a document do not make the conversion fail.
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    }
    case V::array:
      return PyList_New(0);
    case V::object:
      return PyDict_New();
    case V::binary:
      break;
  }
  Py_RETURN_NONE;
}

// The containers still being filled are an explicit stack, so a deeply
// nested document costs memory, never the C stack.
PyObject* json_to_python(const nlohmann::ordered_json& root) {
  // A scalar or null root is finished with this call. For a list or dict it is the empty container
  // that the loop fills, and the reference the function returns.
  PyObject* result = json_node_to_python(root);
  if (!result || !root.is_structured()) return result;
  struct Open {
    const nlohmann::ordered_json* value;
    PyObject* out;  // borrowed: the enclosing container (or the result) holds it
    nlohmann::ordered_json::const_iterator next;
  };
  // Traced on {"a": [1]}: the stack starts with the empty dict; the list is stored under "a" and
  // pushed; 1 is appended to it; the list and then the dict reach their end and are popped.
  std::vector<Open> stack{{&root, result, root.cbegin()}};
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.value->cend()) {
      stack.pop_back();
      continue;
    }
    const nlohmann::ordered_json& item = *top.next;
    PyObject* o = json_node_to_python(item);
    bool ok = o != nullptr;
    if (ok && top.value->is_array()) {
      ok = PyList_Append(top.out, o) == 0;
    } else if (ok) {
      // Only iterators over an object have a key, so arrays must take the branch before this one.
      const std::string& key = top.next.key();
      PyObject* k = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace");
      // PyDict_SetItem takes references of its own to key and value, so the local key is dropped
      // next whether or not the insertion worked.
      ok = k && PyDict_SetItem(top.out, k, o) == 0;
      Py_XDECREF(k);
    }
    // Must come before the push_back below, which may move the stack's storage and leave top
    // dangling. item is not affected, since it refers to the JSON document.
    ++top.next;
    if (!ok) {
      // Releasing the root frees everything stored so far, because the containers own one another;
      // the pointers in the stack are borrowed and need no release. Only the item just made may
      // still be unattached, hence its own release.
      Py_XDECREF(o);
      Py_DECREF(result);
      return nullptr;
    }
    // The container is pushed empty and filled in later rounds. The enclosing container already
    // holds a reference, so the Py_DECREF that follows leaves the borrowed pointer in the stack
    // valid.
    if (item.is_structured()) stack.push_back({&item, o, item.cbegin()});
    Py_DECREF(o);
  }
  return result;
}

// Makes a new str and replaces invalid UTF-8 by U+FFFD. Text from the repository, such as file
// names, can hold arbitrary bytes, and strict decoding would turn those into an exception.
PyObject* utf8_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* str_list(const std::vector<std::string>& items) {
  // The list is created at full length with empty slots, and PyList_SET_ITEM hands each string
  // over without counting. A list given up half way still has null slots, which its deallocation
  // skips.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = utf8_str(items[i]);
    if (!s) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

// ---------------------------------------------------------------------------
// Classes

struct TokenObject {
  // A pointer to the shared_ptr and not the shared_ptr itself: tp_alloc returns zeroed memory and
  // runs no C++ constructor, and a null pointer is a state that dealloc_owner can delete. The same
  // holds for the other wrapper structs.
  PyObject_HEAD std::shared_ptr<std::atomic<bool>>* flag;
};

struct StateObject {
  // The shared_ptr lets select_with_params keep the run alive for itself while it works detached
  // from the interpreter.
  PyObject_HEAD std::shared_ptr<const PreparedRun>* run;
};

struct GraphObject {
  // Shared and const: analytics calls take a reference of their own and read the graph without
  // being able to change it.
  PyObject_HEAD std::shared_ptr<const GraphModel>* graph;
};

struct QuotientObject {
  PyObject_HEAD std::shared_ptr<const QuotientGraph>* quotient;
};

struct MetricsObject {
  // Owned by this object alone and not shared, because no function takes a PyModuleMetrics back as
  // an argument; only the getters read it.
  PyObject_HEAD ModuleMetrics* metrics;
};

// Frees the engine value a wrapper owns, then the wrapper; a heap type's
// instance holds a reference to its type, released last.
template <class Obj, auto Member>
void dealloc_owner(PyObject* self) {
  // Deleting null does nothing, so an object whose value was never set is freed correctly. The
  // type is read before tp_free, since self must not be touched afterwards.
  delete (reinterpret_cast<Obj*>(self)->*Member);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

#ifdef Py_TPFLAGS_IMMUTABLETYPE
// With the flag, Python code cannot assign attributes on the classes; the other branch serves
// interpreters whose headers lack it. Neither value contains Py_TPFLAGS_BASETYPE, so the classes
// cannot be subclassed, and the casts to the wrapper structs rely on exactly that layout.
constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT;
#endif

// One slot per class, filled by the type getters below. Instance checks compare against these
// pointers, so there must be one type object of each kind in the process.
std::atomic<PyObject*> g_token_type{nullptr};
std::atomic<PyObject*> g_state_type{nullptr};
std::atomic<PyObject*> g_graph_type{nullptr};
std::atomic<PyObject*> g_quotient_type{nullptr};
std::atomic<PyObject*> g_metrics_type{nullptr};

// --- CancelToken

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Needs `guarded` because the two allocations below report a lack of memory by a C++ exception.
  return guarded([&]() -> PyObject* {
    // Either pointer may be null when nothing was passed, so each is tested before its size is
    // read. Without this check, CancelToken(5) would silently ignore its argument.
    if ((args && PyTuple_GET_SIZE(args) > 0) || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
      PyErr_SetString(PyExc_TypeError, "CancelToken() takes no arguments");
      return nullptr;
    }
    // The flag is made before the Python object. If tp_alloc fails, the unique_ptr frees the flag;
    // once it has succeeded, release() hands the flag to the object and dealloc_owner frees it.
    auto flag = std::make_unique<std::shared_ptr<std::atomic<bool>>>(std::make_shared<std::atomic<bool>>(false));
    auto* self = reinterpret_cast<TokenObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->flag = flag.release();
    return reinterpret_cast<PyObject*>(self);
  });
}

PyObject* token_cancel(PyObject* self, PyObject*) {
  // Just an atomic store, which neither blocks nor throws, so this method goes without `guarded`.
  // There is no way back: no method resets the flag, so a fresh run needs a fresh token.
  reinterpret_cast<TokenObject*>(self)->flag->get()->store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyObject* token_cancelled(PyObject* self, void*) {
  // Pairs with the release store in token_cancel, so a cancel made on another thread is seen here.
  return PyBool_FromLong(reinterpret_cast<TokenObject*>(self)->flag->get()->load(std::memory_order_acquire));
}

PyObject* token_scope(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"work", nullptr};
    PyObject* work = nullptr;
    // Exactly one argument, by position or as work=. Whether it can be called is left to the call
    // itself, which raises the TypeError.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:scope", const_cast<char**>(kw), &work)) return nullptr;
    // The engine's token slot: governors made inside work() share this flag.
    CancelTokenScope token_scope(*reinterpret_cast<TokenObject*>(self)->flag);
    // work runs attached and on this thread. Engine calls inside it find the flag through
    // current_cancel_token in `released`. Its result, or its exception as null, goes back
    // unchanged, and the scope ends when the lambda returns.
    return PyObject_CallNoArgs(work);
  });
}

// scope takes keywords and needs the cast through void (*)(), since its signature has three
// parameters. cancel is METH_NOARGS, so its second parameter is null and stays unnamed.
PyMethodDef token_methods[] = {
    {"cancel", token_cancel, METH_NOARGS, "cancel($self)\n--\n\nWithdraws the request; running work stops at its next poll."},
    {"scope", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(token_scope)), METH_VARARGS | METH_KEYWORDS,
     "scope($self, work)\n--\n\nRuns work() with this token as the thread's current cancel token."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes the attribute read-only: cancelling has to go through cancel().
PyGetSetDef token_getset[] = {
    {"cancelled", guarded_get<token_cancelled>, nullptr, "Whether cancel() was called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kTokenDoc[] =
    "CancelToken()\n--\n\n"
    "A withdrawable request. scope(fn) runs fn so that every pipeline it starts on this thread stops at its "
    "next poll, and every git child it is waiting on is killed, once cancel() is called from any thread. The MCP "
    "server cancels on its own deadline and on the client's cancellation, so that a worker it abandons does not "
    "run on to completion.";

// There are no garbage-collector slots because a token holds no Python object and so cannot be
// part of a reference cycle.
PyType_Slot token_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(token_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owner<TokenObject, &TokenObject::flag>)},
    {Py_tp_methods, token_methods},
    {Py_tp_getset, token_getset},
    {Py_tp_doc, const_cast<char*>(kTokenDoc)},
    {0, nullptr},
};

// The size must be that of the wrapper struct, since tp_alloc reserves that many bytes and the
// casts rely on it. The part of the name before the last dot becomes __module__.
PyType_Spec token_spec = {"_vornask.CancelToken", sizeof(TokenObject), 0, kClassFlags, token_slots};

PyObject* token_type() {
  // Unlike the exception getters, a failure here keeps the interpreter's own error instead of
  // turning it into the internal fault; add_type then returns -1.
  return get_or_create(g_token_type, [] { return PyType_FromSpec(&token_spec); });
}

// --- PyScoredState

// The prepared run is immutable, shared by reference count and holds nothing
// thread-local, so the state is used and released on any thread.
PyType_Slot state_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owner<StateObject, &StateObject::run>)},
    {Py_tp_doc, const_cast<char*>("A prepared context run, selected again by select_with_params.")},
    {0, nullptr},
};

// Instantiation from Python is forbidden, because PyScoredState() would yield an object with a
// null run that select_with_params dereferences. Instances come from wrap_state alone.
PyType_Spec state_spec = {"_vornask.PyScoredState", sizeof(StateObject), 0,
                          kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, state_slots};

PyObject* state_type() {
  return get_or_create(g_state_type, [] { return PyType_FromSpec(&state_spec); });
}

// --- PyProjectGraph

const GraphModel& graph_of(PyObject* self) { return **reinterpret_cast<GraphObject*>(self)->graph; }

// Reads the size of the fragment list, whereas node_count and edge_count below are numbers stored
// in the model.
PyObject* graph_fragment_count(PyObject* self, void*) {
  return PyLong_FromSize_t(graph_of(self).fragments.size());
}
PyObject* graph_node_count(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(graph_of(self).node_count); }
PyObject* graph_edge_count(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(graph_of(self).edge_count); }
// Goes through utf8_str, so a root whose bytes are not UTF-8 is shown with U+FFFD and may not open
// as a path again.
PyObject* graph_root_dir(PyObject* self, void*) { return utf8_str(graph_of(self).root); }
// "complete", or "partial" for a graph whose build was cut short, as a run
// document's coverage says it.
PyObject* graph_status(PyObject* self, void*) {
  // Derived from the reasons and not stored separately, so status and limit_reasons cannot
  // contradict each other.
  return utf8_str(graph_of(self).limit_reasons.empty() ? "complete" : "partial");
}
PyObject* graph_limit_reasons(PyObject* self, void*) {
  // Builds a new Python value on each access; changing the returned object does not touch the
  // graph.
  return json_to_python(nlohmann::ordered_json(graph_of(self).limit_reasons));
}
PyObject* graph_repr(PyObject* self) {
  const auto& g = graph_of(self);
  // Gives, for a cut-short graph of 3 fragments, ProjectGraph(fragments=3, nodes=3, edges=2,
  // status=partial). The status is left out when the build was complete.
  std::string s = "ProjectGraph(fragments=" + std::to_string(g.fragments.size()) +
                  ", nodes=" + std::to_string(g.node_count) + ", edges=" + std::to_string(g.edge_count);
  if (!g.limit_reasons.empty()) s += ", status=partial";
  return utf8_str(s + ")");
}

// Each row goes through guarded_get, because the string and JSON getters allocate and may throw.
// The null setters make the attributes read-only.
PyGetSetDef graph_getset[] = {
    {"fragment_count", guarded_get<graph_fragment_count>, nullptr, nullptr, nullptr},
    {"node_count", guarded_get<graph_node_count>, nullptr, nullptr, nullptr},
    {"edge_count", guarded_get<graph_edge_count>, nullptr, nullptr, nullptr},
    {"root_dir", guarded_get<graph_root_dir>, nullptr, nullptr, nullptr},
    {"status", guarded_get<graph_status>, nullptr, nullptr, nullptr},
    {"limit_reasons", guarded_get<graph_limit_reasons>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot graph_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owner<GraphObject, &GraphObject::graph>)},
    {Py_tp_getset, graph_getset},
    {Py_tp_repr, reinterpret_cast<void*>(guarded_repr<graph_repr>)},
    {Py_tp_doc, const_cast<char*>("The whole project's fragment graph.")},
    {0, nullptr},
};

// Not constructible from Python: graph_of dereferences the pointer without a test, so each
// instance has to come from wrap_graph, which sets it.
PyType_Spec graph_spec = {"_vornask.PyProjectGraph", sizeof(GraphObject), 0,
                          kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, graph_slots};

PyObject* graph_type() {
  return get_or_create(g_graph_type, [] { return PyType_FromSpec(&graph_spec); });
}

// --- PyQuotientGraph

const QuotientGraph& quotient_of(PyObject* self) { return **reinterpret_cast<QuotientObject*>(self)->quotient; }

// Counts the nodes after collapsing, so at directory level this is the number of directory groups,
// not of files.
PyObject* quotient_node_count(PyObject* self, void*) { return PyLong_FromSize_t(quotient_of(self).nodes.size()); }
PyObject* quotient_edge_count(PyObject* self, void*) { return PyLong_FromSize_t(quotient_of(self).edges.size()); }

PyGetSetDef quotient_getset[] = {
    {"node_count", guarded_get<quotient_node_count>, nullptr, nullptr, nullptr},
    {"edge_count", guarded_get<quotient_edge_count>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Has no repr slot, so a quotient prints in the interpreter's default form, unlike a project
// graph.
PyType_Slot quotient_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owner<QuotientObject, &QuotientObject::quotient>)},
    {Py_tp_getset, quotient_getset},
    {Py_tp_doc, const_cast<char*>("A project graph collapsed onto fragments, files or directories.")},
    {0, nullptr},
};

// Instantiation is forbidden for the same reason as for the project graph: quotient_of does not
// test for null.
PyType_Spec quotient_spec = {"_vornask.PyQuotientGraph", sizeof(QuotientObject), 0,
                             kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, quotient_slots};

PyObject* quotient_type() {
  return get_or_create(g_quotient_type, [] { return PyType_FromSpec(&quotient_spec); });
}

// --- PyModuleMetrics

const ModuleMetrics& metrics_of(PyObject* self) { return *reinterpret_cast<MetricsObject*>(self)->metrics; }

// The metrics getters copy single values out of the wrapped struct and do no arithmetic, so what
// Python reads is what the engine computed.
PyObject* metrics_name(PyObject* self, void*) { return utf8_str(metrics_of(self).name); }
PyObject* metrics_cohesion(PyObject* self, void*) { return PyFloat_FromDouble(metrics_of(self).cohesion); }
PyObject* metrics_coupling(PyObject* self, void*) { return PyFloat_FromDouble(metrics_of(self).coupling); }
PyObject* metrics_instability(PyObject* self, void*) { return PyFloat_FromDouble(metrics_of(self).instability); }
PyObject* metrics_fan_in(PyObject* self, void*) { return PyLong_FromUnsignedLong(metrics_of(self).fan_in); }
PyObject* metrics_fan_out(PyObject* self, void*) { return PyLong_FromUnsignedLong(metrics_of(self).fan_out); }

// The attribute names in the first column are the Python interface; the functions beside them can
// be renamed freely.
PyGetSetDef metrics_getset[] = {
    {"name", guarded_get<metrics_name>, nullptr, nullptr, nullptr},
    {"cohesion", guarded_get<metrics_cohesion>, nullptr, nullptr, nullptr},
    {"coupling", guarded_get<metrics_coupling>, nullptr, nullptr, nullptr},
    {"instability", guarded_get<metrics_instability>, nullptr, nullptr, nullptr},
    {"fan_in", guarded_get<metrics_fan_in>, nullptr, nullptr, nullptr},
    {"fan_out", guarded_get<metrics_fan_out>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot metrics_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owner<MetricsObject, &MetricsObject::metrics>)},
    {Py_tp_getset, metrics_getset},
    {Py_tp_doc, const_cast<char*>("Cohesion, coupling and instability of one group of the project graph.")},
    {0, nullptr},
};

// module_metrics_into_py is the one place that makes instances, and it sets the pointer that
// metrics_of dereferences.
PyType_Spec metrics_spec = {"_vornask.PyModuleMetrics", sizeof(MetricsObject), 0,
                            kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, metrics_slots};

PyObject* metrics_type() {
  return get_or_create(g_metrics_type, [] { return PyType_FromSpec(&metrics_spec); });
}

template <class T>
T* alloc_object(PyObject* type) {
  // Accepts null so that a type getter can be nested in the call; the getter's error is then still
  // pending and the wrappers only have to return null.
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  // The memory comes back zeroed, so the wrapper's pointer starts as null. tp_alloc also takes a
  // reference to the heap type, which dealloc_owner gives back last.
  return reinterpret_cast<T*>(tp->tp_alloc(tp, 0));
}

// The engine value is made before the object, so a failed allocation on
// either side leaves nothing half-built behind.
PyObject* wrap_graph(std::shared_ptr<const GraphModel> g) {
  // Until release() below, the unique_ptr owns the new shared_ptr, so the early return for a
  // failed allocation frees it.
  auto value = std::make_unique<std::shared_ptr<const GraphModel>>(std::move(g));
  auto* o = alloc_object<GraphObject>(graph_type());
  if (!o) return nullptr;
  o->graph = value.release();
  return reinterpret_cast<PyObject*>(o);
}

PyObject* wrap_quotient(QuotientGraph q) {
  // The quotient arrives by value and is moved into a shared const object, so the engine's result
  // is not copied node by node.
  auto value =
      std::make_unique<std::shared_ptr<const QuotientGraph>>(std::make_shared<const QuotientGraph>(std::move(q)));
  auto* o = alloc_object<QuotientObject>(quotient_type());
  if (!o) return nullptr;
  o->quotient = value.release();
  return reinterpret_cast<PyObject*>(o);
}

PyObject* module_metrics_into_py(ModuleMetrics m) {
  // Called once per row by py_coupling_metrics. Null on failure goes straight into append_new,
  // which understands it.
  auto value = std::make_unique<ModuleMetrics>(std::move(m));
  auto* o = alloc_object<MetricsObject>(metrics_type());
  if (!o) return nullptr;
  o->metrics = value.release();
  return reinterpret_cast<PyObject*>(o);
}

PyObject* wrap_state(std::shared_ptr<const PreparedRun> run) {
  // The run that compute_scored_state produced moves in here; later selections share it instead of
  // copying.
  auto value = std::make_unique<std::shared_ptr<const PreparedRun>>(std::move(run));
  auto* o = alloc_object<StateObject>(state_type());
  if (!o) return nullptr;
  o->run = value.release();
  return reinterpret_cast<PyObject*>(o);
}

// Has to succeed before a caller casts to a wrapper struct: the cast itself checks nothing, and a
// foreign object would be read as if it held an engine pointer.
bool extract_instance(PyObject* o, PyObject* type, const char* name, const char* class_name) {
  // A null type means that creating it failed; the error is already set and must not be
  // overwritten by a misleading TypeError.
  if (!type) return false;
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object is not an instance of '%s'", name, Py_TYPE(o)->tp_name,
                 class_name);
    return false;
  }
  return true;
}

bool extract_project_graph_arg(PyObject* o, std::shared_ptr<const GraphModel>& out) {
  if (!extract_instance(o, graph_type(), "pg", "PyProjectGraph")) return false;
  // Copies the shared_ptr, so the graph stays alive for the caller even if the Python object is
  // released before the work is done.
  out = *reinterpret_cast<GraphObject*>(o)->graph;
  return true;
}

bool extract_quotient_arg(PyObject* o, std::shared_ptr<const QuotientGraph>& out) {
  if (!extract_instance(o, quotient_type(), "qg", "PyQuotientGraph")) return false;
  // Takes a share in the quotient for the duration of the call, as the project graph's extractor
  // does.
  out = *reinterpret_cast<QuotientObject*>(o)->quotient;
  return true;
}

// ---------------------------------------------------------------------------
// Functions

#define PARSE(fmt, ...)                                                                                \
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw), __VA_ARGS__)) return nullptr

using Clock = std::chrono::steady_clock;

double elapsed_ms_since(Clock::time_point start) {
  auto end = Clock::now();
  // The clock is monotonic, so equal readings are the case this meets in practice; the result is
  // then 0 and in no case negative.
  if (end <= start) return 0.0;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

PyObject* py_build_diff_context(PyObject*, PyObject* args, PyObject* kwargs) {
  // The keyword names, the letters in the format and the pointers passed to PARSE must agree in
  // number and order: ten names, two O before the bar for the required ones and eight after it.
  static const char* kw[] = {"root_dir", "diff_range", "budget_tokens", "alpha",   "tau",   "no_content",
                             "full",     "scoring_mode", "timeout",     "paths",   nullptr};
  // The optional pointers start as null because the parser does not write to those that were not
  // passed. The two required ones need no start value: parsing either fills them or returns.
  PyObject *a_root, *a_range, *a_budget = nullptr, *a_alpha = nullptr, *a_tau = nullptr, *a_nc = nullptr,
                              *a_full = nullptr, *a_mode = nullptr, *a_timeout = nullptr, *a_paths = nullptr;
  PARSE("OO|OOOOOOOO:build_diff_context", &a_root, &a_range, &a_budget, &a_alpha, &a_tau, &a_nc, &a_full, &a_mode,
        &a_timeout, &a_paths);
  ContextRequest r;
  std::optional<std::string> mode;
  // The chain stops at the first converter that fails, with its error set. parse_mode stands last,
  // so a wrong type in another argument is reported before an unknown scoring mode.
  if (!to_root(a_root, r.root_dir) || !to_text(a_range, "diff_range", r.diff_range) ||
      !to_opt_u32(a_budget, "budget_tokens", r.budget_tokens) || !to_f64(a_alpha, "alpha", kDefaultAlpha, r.alpha) ||
      !to_opt_f64(a_tau, "tau", r.tau) || !to_flag(a_nc, "no_content", r.no_content) ||
      !to_flag(a_full, "full", r.full) || !to_mode_text(a_mode, mode) ||
      !to_seconds(a_timeout, "timeout", r.timeout_secs) ||
      (!is_none(a_paths) && !to_text_list(a_paths, "paths", r.paths, true)) || !parse_mode(mode, r.scoring_mode)) {
    return nullptr;
  }
  // Timed around the engine run alone: converting the arguments and building the Python dict are
  // not part of the latency that the document reports.
  auto start = Clock::now();
  // The request holds copies of the arguments, so the lambda can refer to it from another thread
  // without touching a Python object.
  auto result = released([&] { return run_context(r); });
  double elapsed = elapsed_ms_since(start);
  if (!result) return raise_engine_error(result.error());
  // The thread is attached again at this point, which building Python objects requires.
  return json_to_python(context_document_json(*result, elapsed));
}

PyObject* py_build_locate(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", "diff_range", "budget_tokens", "alpha", "tau", "scoring_mode",
                             "timeout",  "paths",      nullptr};
  // Same arguments as build_diff_context without no_content and full, so the positions after tau
  // differ between the two functions.
  PyObject *a_root, *a_range, *a_budget = nullptr, *a_alpha = nullptr, *a_tau = nullptr, *a_mode = nullptr,
                              *a_timeout = nullptr, *a_paths = nullptr;
  PARSE("OO|OOOOOO:build_locate", &a_root, &a_range, &a_budget, &a_alpha, &a_tau, &a_mode, &a_timeout, &a_paths);
  LocateRequest r;
  std::optional<std::string> mode;
  // The defaults are applied by the converters: an alpha of None becomes kDefaultAlpha, while
  // budget_tokens and tau stay nullopt and leave the choice to the engine.
  if (!to_root(a_root, r.root_dir) || !to_text(a_range, "diff_range", r.diff_range) ||
      !to_opt_u32(a_budget, "budget_tokens", r.budget_tokens) || !to_f64(a_alpha, "alpha", kDefaultAlpha, r.alpha) ||
      !to_opt_f64(a_tau, "tau", r.tau) || !to_mode_text(a_mode, mode) ||
      !to_seconds(a_timeout, "timeout", r.timeout_secs) ||
      (!is_none(a_paths) && !to_text_list(a_paths, "paths", r.paths, true)) || !parse_mode(mode, r.scoring_mode)) {
    return nullptr;
  }
  auto result = released([&] { return run_locate(r); });
  if (!result) return raise_engine_error(result.error());
  // The engine has already rendered the JSON, so it is handed over as a str and not turned into a
  // dict.
  return utf8_str(*result);
}

PyObject* py_build_impact(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", "diff_range", "alpha",  "scoring_mode", "timeout",
                             "paths",    "markdown",   "symbol", "budget",       nullptr};
  PyObject *a_root, *a_range, *a_alpha = nullptr, *a_mode = nullptr, *a_timeout = nullptr, *a_paths = nullptr,
                              *a_md = nullptr, *a_symbol = nullptr, *a_budget = nullptr;
  PARSE("OO|OOOOOOO:build_impact", &a_root, &a_range, &a_alpha, &a_mode, &a_timeout, &a_paths, &a_md, &a_symbol,
        &a_budget);
  // Kept as separate locals instead of a request struct, because the two engine functions called
  // below take different parameter lists.
  std::string root, range;
  double alpha = kDefaultAlpha;
  ScoringMode mode = kDefaultScoringMode;
  std::uint64_t timeout = kDefaultTimeoutSecs;
  std::vector<std::string> paths;
  bool markdown = false;
  std::optional<std::string> symbol;
  std::optional<long long> budget;
  std::optional<std::string> mode_text;
  // The budget is read as a signed 64-bit number, so that negative and oversized values arrive
  // here and can be given a meaning below instead of raising.
  if (!to_root(a_root, root) || !to_text(a_range, "diff_range", range) ||
      !to_f64(a_alpha, "alpha", kDefaultAlpha, alpha) || !to_mode_text(a_mode, mode_text) ||
      !to_seconds(a_timeout, "timeout", timeout) || (!is_none(a_paths) && !to_text_list(a_paths, "paths", paths, true)) ||
      !to_flag(a_md, "markdown", markdown) || !to_opt_text(a_symbol, "symbol", symbol) ||
      !to_i64(a_budget, "budget", budget) || !parse_mode(mode_text, mode)) {
    return nullptr;
  }
  // A budget beyond what a count can hold, or below zero, means no limit.
  std::uint32_t budget_tokens = DEFAULT_IMPACT_BUDGET;
  // None keeps DEFAULT_IMPACT_BUDGET, 500 stays 500 and 0 stays 0. Both -1 and 5000000000 become
  // 4294967295, which stands for no limit; a bare cast would turn 5000000000 into 705032704.
  if (budget) budget_tokens = *budget < 0 || *budget > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(*budget);
  std::optional<std::string> range_arg;
  // An empty range is passed on as absent, whereas the review marker below receives the text as it
  // was given.
  if (!range.empty()) range_arg = range;
  auto result = released([&]() -> Result<std::string> {
    // A symbol takes the place of the change: range_arg goes only to the second function. An empty
    // symbol string still counts as given, since only None leaves the optional empty.
    auto report = symbol ? run_symbol_impact(root, *symbol, paths, alpha, mode, timeout)
                         : run_impact_with_deadline(root, range_arg, paths, alpha, mode, timeout);
    if (!report) return std::unexpected(report.error());
    // A manual run of the whole change counts as its review for the hook,
    // unless the caller was interrupted and never sees it.
    if (!symbol && paths.empty() && !call_interrupted()) write_manual_review_marker(root, range, *report);
    // Rendering happens inside the released work too, so it also runs detached and under the same
    // watch for signals.
    return fitted_impact_text(*report, markdown, budget_tokens);
  });
  if (!result) return raise_engine_error(result.error());
  return utf8_str(*result);
}

// The host's event text as bytes. A str that is not valid Unicode (a wrapper
// that read stdin with "surrogateescape" passes invalid UTF-8 so) keeps its
// surrogates as their three-byte forms, which no JSON reader accepts: the
// event then answers as any unreadable one, with silence and a log line.
bool to_hook_event_text(PyObject* o, std::string& out) {
  // Anything but a str is handed to to_text just for its TypeError, so the message reads like that
  // of the other arguments.
  if (!o || !PyUnicode_Check(o)) return to_text(o, "stdin_json", out);
  // The surrogate U+DCFF, which stands for an invalid byte FF, comes out as ED B3 BF. The ordinary
  // conversion in to_text would raise UnicodeEncodeError for such text instead.
  PyObject* bytes = PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass");
  if (!bytes) return noted("stdin_json");
  // The bytes are copied before their object is released; the copy is what the detached work
  // reads.
  out.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return true;
}

PyObject* py_hook_respond(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"event", "stdin_json", "gate", nullptr};
  PyObject *a_event, *a_stdin, *a_gate = nullptr;
  PARSE("OO|O:hook_respond", &a_event, &a_stdin, &a_gate);
  std::string event, stdin_json;
  bool gate = false;
  if (!to_text(a_event, "event", event) || !to_hook_event_text(a_stdin, stdin_json) ||
      !to_flag(a_gate, "gate", gate)) {
    return nullptr;
  }
  // The comparison is exact, so "PreToolUse" is refused. It happens before engine work starts and
  // raises, unlike a failure inside the engine, which ends in None.
  if (event != "pretooluse" && event != "posttooluse") {
    std::string message = "unknown hook event ";
    // The event is written as a JSON string, which puts the caller's text in quotes and keeps it
    // apart from the rest of the message.
    append_json_string(message, event);
    message += ": pretooluse or posttooluse";
    set_error_text(PyExc_ValueError, message);
    return nullptr;
  }
  const bool post_tool_use = event == "posttooluse";
  // The engine answers an internal fault with silence and a log line, so
  // that a failure never blocks the agent's tool call.
  auto answer = released([&] { return hook_respond_engine(post_tool_use, stdin_json, gate); });
  // No answer is a normal outcome and becomes None, so there is no engine error to translate here.
  if (!answer) Py_RETURN_NONE;
  return utf8_str(*answer);
}

PyObject* py_compute_scored_state(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", "diff_range", "alpha", "scoring_mode", "timeout", nullptr};
  PyObject *a_root, *a_range, *a_alpha = nullptr, *a_mode = nullptr, *a_timeout = nullptr;
  PARSE("OO|OOO:compute_scored_state", &a_root, &a_range, &a_alpha, &a_mode, &a_timeout);
  // There is no budget, tau or no_content among the arguments: those belong to the selection and
  // are given to select_with_params for each choice.
  std::string root, range;
  double alpha = kDefaultAlpha;
  ScoringMode mode = kDefaultScoringMode;
  std::uint64_t timeout = kDefaultTimeoutSecs;
  std::optional<std::string> mode_text;
  if (!to_root(a_root, root) || !to_text(a_range, "diff_range", range) ||
      !to_f64(a_alpha, "alpha", kDefaultAlpha, alpha) || !to_mode_text(a_mode, mode_text) ||
      !to_seconds(a_timeout, "timeout", timeout) || !parse_mode(mode_text, mode)) {
    return nullptr;
  }
  // The same watch applies as for a full run, so a Ctrl-C during scoring raises and no state
  // object is made.
  auto result = released([&] { return compute_scored_state(root, range, alpha, mode, timeout); });
  if (!result) return raise_engine_error(result.error());
  // Wrapped after the thread is attached again, since it allocates a Python object. The result is
  // moved, which leaves the wrapper as the owner.
  return wrap_state(std::move(*result));
}

PyObject* py_select_with_params(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"state", "budget_tokens", "tau", "no_content", nullptr};
  PyObject *a_state, *a_budget = nullptr, *a_tau = nullptr, *a_nc = nullptr;
  PARSE("O|OOO:select_with_params", &a_state, &a_budget, &a_tau, &a_nc);
  // Tested before the cast on the next lines, and before the other arguments, so a wrong state is
  // the first thing reported.
  if (!extract_instance(a_state, state_type(), "state", "PyScoredState")) return nullptr;
  // One more reference for the released work: dropping the state meanwhile frees nothing under it.
  std::shared_ptr<const PreparedRun> run = *reinterpret_cast<StateObject*>(a_state)->run;
  std::optional<std::uint32_t> budget;
  std::optional<double> tau;
  bool no_content = false;
  if (!to_opt_u32(a_budget, "budget_tokens", budget) || !to_opt_f64(a_tau, "tau", tau) ||
      !to_flag(a_nc, "no_content", no_content)) {
    return nullptr;
  }
  // The lambda reads the run through the local shared_ptr and not through a_state, so it needs no
  // Python object while detached. The run is const, so several selections may use it at once.
  auto result = released([&] { return reselect(*run, budget, tau, no_content); });
  if (!result) return raise_engine_error(result.error());
  // nullopt instead of a time: the scoring was done by an earlier call, so a latency for this one
  // would not describe the run.
  return json_to_python(context_document_json(*result, std::nullopt));
}

PyObject* py_get_raw_diff_text(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", "diff_range", "timeout", "paths", nullptr};
  PyObject *a_root, *a_range, *a_timeout = nullptr, *a_paths = nullptr;
  PARSE("OO|OO:get_raw_diff_text", &a_root, &a_range, &a_timeout, &a_paths);
  std::string root, range;
  std::uint64_t timeout = kDefaultTimeoutSecs;
  std::vector<std::string> paths;
  // An argument of None for paths leaves the vector empty, so None and [] reach the engine alike.
  if (!to_root(a_root, root) || !to_text(a_range, "diff_range", range) ||
      !to_seconds(a_timeout, "timeout", timeout) || (!is_none(a_paths) && !to_text_list(a_paths, "paths", paths, true))) {
    return nullptr;
  }
  auto result = released([&] { return raw_diff_text(root, range, timeout, paths); });
  if (!result) return raise_engine_error(result.error());
  // All three objects are made first and tested together; Py_XDECREF then copes with whichever of
  // them is null.
  PyObject* text = utf8_str(result->text);
  PyObject* kinds = str_list(result->kinds);
  PyObject* count = PyLong_FromUnsignedLongLong(result->redactions);
  if (!text || !kinds || !count) {
    Py_XDECREF(text);
    Py_XDECREF(kinds);
    Py_XDECREF(count);
    return nullptr;
  }
  // PyTuple_Pack takes references of its own, so the local ones are released afterwards in either
  // case; if packing failed, the null is returned with its error set.
  PyObject* tuple = PyTuple_Pack(3, text, count, kinds);
  Py_DECREF(text);
  Py_DECREF(kinds);
  Py_DECREF(count);
  return tuple;
}

PyObject* py_resolve_diff_range(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", "diff_range", nullptr};
  PyObject *a_root, *a_range;
  PARSE("OO:resolve_diff_range", &a_root, &a_range);
  std::string root, range;
  if (!to_root(a_root, root) || !to_text(a_range, "diff_range", range)) return nullptr;
  // Goes through `released` because the engine may have to ask git, and the other Python threads
  // can run in the meantime.
  auto result = released([&] { return resolve_diff_range_text(root, range); });
  if (!result) {
    if (const GitError* g = result.error().git()) {
      if (PyObject* t = git_error_type()) set_error_text(t, g->display());
      return nullptr;
    }
    return raise_engine_error(result.error());
  }
  return utf8_str(*result);
}

PyObject* py_get_language_for_file(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"path", nullptr};
  PyObject* a_path;
  PARSE("O:get_language_for_file", &a_path);
  std::string path;
  if (!to_path(a_path, "path", path)) return nullptr;
  // The lookup gets nothing but the name and runs on the calling thread while attached, without
  // the worker that longer work gets.
  auto lang = language_for_file_name(path);
  // An unknown language is an ordinary answer and becomes None, not an exception.
  if (!lang) Py_RETURN_NONE;
  return utf8_str(*lang);
}

PyObject* py_count_tokens(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"text", nullptr};
  PyObject* a_text;
  PARSE("O:count_tokens", &a_text);
  std::string text;
  if (!to_text(a_text, "text", text)) return nullptr;
  // A text below a megabyte is counted in well under the time a Ctrl-C may take.
  auto count = released(
      [&]() -> Result<std::uint32_t> {
        // The safety factor is applied to a successful count only; a count that failed returns its
        // error unchanged.
        auto exact = count_o200k_tokens(text);
        if (!exact) return exact;
        return apply_token_safety_factor(*exact);
      },
      text.size() >= (std::size_t{1} << 20));
  if (!count) {
    // Each failure becomes RuntimeError here, without the sorting that raise_engine_error does,
    // since the text has already been accepted and the caller can do nothing about the cause.
    set_error_text(PyExc_RuntimeError, count.error().display());
    return nullptr;
  }
  return PyLong_FromUnsignedLong(*count);
}

PyObject* py_is_secret_path(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"path", nullptr};
  PyObject* a_path;
  PARSE("O:is_secret_path", &a_path);
  std::string path;
  // Any path-like object is accepted, but the answer comes from the text alone and the file need
  // not exist.
  if (!to_path(a_path, "path", path)) return nullptr;
  return PyBool_FromLong(is_secret_file_name(path));
}

PyObject* py_sanitize_text(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"text", nullptr};
  PyObject* a_text;
  PARSE("O:sanitize_text", &a_text);
  std::string text;
  if (!to_text(a_text, "text", text)) return nullptr;
  RedactedText r = redact_secrets(text);
  // Made from the redacted result, not from the input, so the original text does not leave this
  // function.
  PyObject* clean = utf8_str(r.text);
  PyObject* count = PyLong_FromUnsignedLongLong(r.count);
  PyObject* kinds = str_list(r.kinds);
  if (!clean || !count || !kinds) {
    Py_XDECREF(clean);
    Py_XDECREF(count);
    Py_XDECREF(kinds);
    return nullptr;
  }
  // "N" hands the three references to the tuple, so nothing is released here; PyTuple_Pack in
  // py_get_raw_diff_text counts its own instead and needs the releases.
  return Py_BuildValue("(NNN)", clean, count, kinds);
}

PyObject* py_withheld_paths(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", "rel_paths", nullptr};
  PyObject *a_root, *a_paths;
  PARSE("OO:withheld_paths", &a_root, &a_paths);
  std::string root;
  std::vector<std::string> paths;
  // The last argument allows os.PathLike entries in the list, and a None list is not an option
  // here: it is refused as being no sequence.
  if (!to_root(a_root, root) || !to_text_list(a_paths, "rel_paths", paths, true)) return nullptr;
  // The engine returns a plain list and no Result, so there is no error to translate; a Ctrl-C
  // still leaves through PythonErrorSet.
  auto result = released([&] { return withheld_paths_of(root, paths); });
  return str_list(result);
}

PyObject* py_build_project_graph(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", nullptr};
  PyObject* a_root;
  PARSE("O:build_project_graph", &a_root);
  std::string root;
  if (!to_root(a_root, root)) return nullptr;
  auto result = released([&] { return build_project_graph_model(root); });
  if (!result) {
    // Engine errors of all kinds become RuntimeError here, so callers need not expect GitError
    // from this function.
    set_error_text(PyExc_RuntimeError, result.error().display());
    return nullptr;
  }
  // A graph whose build was cut short is wrapped like a complete one; callers tell them apart by
  // status and limit_reasons.
  return wrap_graph(std::move(*result));
}

PyObject* py_hotspots(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"pg", "top", "edge_types", nullptr};
  PyObject *a_pg, *a_top = nullptr, *a_types = nullptr;
  PARSE("O|OO:hotspots", &a_pg, &a_top, &a_types);
  std::shared_ptr<const GraphModel> g;
  std::uint64_t top = 10;
  std::optional<std::vector<std::string>> types;
  // The graph is checked first, so a wrong pg is reported before a bad top or edge_types.
  if (!extract_project_graph_arg(a_pg, g) || !to_count(a_top, "top", 10, top) ||
      !to_opt_text_list(a_types, "edge_types", types)) {
    return nullptr;
  }
  // Receives nullopt when no types were given and the list otherwise, so an empty list is not the
  // same request as None.
  auto filter = parse_edge_categories(types);
  if (!filter) {
    set_error_text(PyExc_ValueError, filter.error().display());
    return nullptr;
  }
  auto rows = hotspots(*g, top, *filter);
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  // Each row becomes a tuple such as ("a.py", 0.5, {"out_degree": 3}). In the format, N takes over
  // the new string, d reads a double and k an unsigned long. Variadic arguments are not converted,
  // which is why the degree is cast to exactly that type.
  for (const auto& r : rows) {
    if (!append_new(list, Py_BuildValue("(Nd{s:k})", utf8_str(r.file), r.score, "out_degree",
                                   static_cast<unsigned long>(r.out_degree)))) {
      // The failed row was already given up by append_new, so releasing the list frees the rest.
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

// Fills in the default text and then parses it like one from the caller, so defaults and arguments
// follow a single route. The default differs: "directory" for metrics and quotients, "fragment"
// for the exports and the summary.
bool level_arg(PyObject* o, const char* dflt, QuotientLevel& out) {
  std::string text = dflt;
  if (!is_none(o) && !to_text(o, "level", text)) return false;
  auto level = parse_quotient_level(text);
  if (!level) {
    set_error_text(PyExc_ValueError, level.error().display());
    return false;
  }
  out = *level;
  return true;
}

PyObject* py_coupling_metrics(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"pg", "level", "edge_types", nullptr};
  PyObject *a_pg, *a_level = nullptr, *a_types = nullptr;
  PARSE("O|OO:coupling_metrics", &a_pg, &a_level, &a_types);
  std::shared_ptr<const GraphModel> g;
  QuotientLevel level{};
  std::optional<std::vector<std::string>> types;
  // All three conversions run before the edge types are interpreted, so a wrong type is reported
  // ahead of an unknown category.
  if (!extract_project_graph_arg(a_pg, g) || !level_arg(a_level, "directory", level) ||
      !to_opt_text_list(a_types, "edge_types", types)) {
    return nullptr;
  }
  auto filter = parse_edge_categories(types);
  if (!filter) {
    set_error_text(PyExc_ValueError, filter.error().display());
    return nullptr;
  }
  auto rows = coupling_metrics(*g, level, *filter);
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  // The rows belong to this function, so each one is moved into its wrapper and is not used again.
  for (auto& m : rows) {
    if (!append_new(list, module_metrics_into_py(std::move(m)))) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

PyObject* py_quotient_graph(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"pg", "level", nullptr};
  PyObject *a_pg, *a_level = nullptr;
  PARSE("O|O:quotient_graph", &a_pg, &a_level);
  std::shared_ptr<const GraphModel> g;
  QuotientLevel level{};
  if (!extract_project_graph_arg(a_pg, g) || !level_arg(a_level, "directory", level)) return nullptr;
  // The quotient is built while attached, and g holds a share of the graph until the new object is
  // wrapped. The result is independent of pg, which may be released afterwards.
  return wrap_quotient(build_quotient(*g, level, utf8_root(*g), std::nullopt));
}

PyObject* py_to_mermaid(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"qg", "top_n", nullptr};
  PyObject *a_qg, *a_top = nullptr;
  PARSE("O|O:to_mermaid", &a_qg, &a_top);
  std::shared_ptr<const QuotientGraph> q;
  std::uint64_t top = 50;
  // The start value of 50 and the default passed to to_count say the same thing; a changed default
  // has to be changed in both and in the docstring.
  if (!extract_quotient_arg(a_qg, q) || !to_count(a_top, "top_n", 50, top)) return nullptr;
  return utf8_str(to_mermaid(*q, top));
}

PyObject* py_graph_to_json_string(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"pg", "level", nullptr};
  PyObject *a_pg, *a_level = nullptr;
  PARSE("O|O:graph_to_json_string", &a_pg, &a_level);
  std::shared_ptr<const GraphModel> g;
  QuotientLevel level{};
  if (!extract_project_graph_arg(a_pg, g) || !level_arg(a_level, "fragment", level)) return nullptr;
  // The graph is first reduced to a view at the chosen level and then written. The GraphML export
  // takes its input from the same view function, so both formats describe the same nodes and
  // edges.
  return utf8_str(graph_view_to_json(export_graph_view(*g, level)));
}

PyObject* py_graph_to_graphml_string(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"pg", "level", nullptr};
  PyObject *a_pg, *a_level = nullptr;
  PARSE("O|O:graph_to_graphml_string", &a_pg, &a_level);
  std::shared_ptr<const GraphModel> g;
  QuotientLevel level{};
  if (!extract_project_graph_arg(a_pg, g) || !level_arg(a_level, "fragment", level)) return nullptr;
  // Passes through utf8_str, so names that are not valid UTF-8 come out with replacement
  // characters instead of failing the export.
  return utf8_str(write_graphml(export_graph_view(*g, level)));
}

PyObject* py_graph_summary(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"pg", "top_n", "level", nullptr};
  PyObject *a_pg, *a_top = nullptr, *a_level = nullptr;
  PARSE("O|OO:graph_summary", &a_pg, &a_top, &a_level);
  std::shared_ptr<const GraphModel> g;
  std::uint64_t top = 10;
  QuotientLevel level{};
  if (!extract_project_graph_arg(a_pg, g) || !to_count(a_top, "top_n", 10, top) ||
      !level_arg(a_level, "fragment", level)) {
    return nullptr;
  }
  GraphSummary s = graph_summary(*g, top, level);
  // The summary is assembled as JSON and converted at the end, which leaves the reference counting
  // to json_to_python. The ordered type keeps the keys in insertion order, and the dict takes that
  // order over.
  nlohmann::ordered_json j;
  j["node_count"] = s.node_count;
  j["edge_count"] = s.edge_count;
  j["file_count"] = s.file_count;
  j["density"] = s.density;
  // Started as an explicit object: a default-made JSON value is null, so a graph without edges
  // would otherwise give None instead of {}.
  auto counts = nlohmann::ordered_json::object();
  for (const auto& [name, n] : s.edge_type_counts) counts[name] = n;
  j["edge_type_counts"] = std::move(counts);
  // An explicit array for the same reason, so that no rows give [].
  auto top_list = nlohmann::ordered_json::array();
  for (const auto& r : s.top_in_degree) {
    nlohmann::ordered_json row;
    row["label"] = r.label;
    row["in_degree"] = r.in_degree;
    top_list.push_back(std::move(row));
  }
  j["top_in_degree"] = std::move(top_list);
  // The two keys are added for a cut-short graph and are absent otherwise, so readers have to test
  // for "status" rather than expect "complete".
  if (!g->limit_reasons.empty()) {
    j["status"] = "partial";
    j["limit_reasons"] = g->limit_reasons;
  }
  return json_to_python(j);
}

// ---------------------------------------------------------------------------
// Module

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The module's functions pass through here, so a py_ function may throw or call `released`
  // without a handler of its own; a C++ exception ends in raise_fault and a pending Python error
  // stays as it is.
  return guarded([&] { return F(self, args, kwargs); });
}

// #name makes the exported string and py_##name picks the function, so a new function needs the
// py_ prefix and the entry signature. METH_KEYWORDS must stay, because it makes CPython pass the
// third argument that entry expects.
#define FN(name, doc) \
  { #name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<py_##name>)), METH_VARARGS | METH_KEYWORDS, doc }

// The module's functions in the order they are registered, in two tables:
// the runs, then (after the state and token classes) the tools. Each table
// is registered whole, so a function is exported by being in one.
PyMethodDef run_functions[] = {
    FN(build_diff_context,
       "build_diff_context(root_dir, diff_range, budget_tokens=None, alpha=None, tau=None, no_content=False, "
       "full=False, scoring_mode=None, timeout=None, paths=None)\n--\n\n"
       "The context document of a change: the \"vornask.context.v1\" dict of the fragments selected under "
       "budget_tokens (None: a budget sized to the change). root_dir is a str or os.PathLike; diff_range is a "
       "range, a revision (against the working tree), \"staged\" or a window such as 24h. None for alpha, "
       "scoring_mode or timeout means DEFAULT_ALPHA, DEFAULT_SCORING or DEFAULT_TIMEOUT seconds; paths limits "
       "the change to those paths.\n\n"
       "Raises GitError (no repository, a range git refuses, a git failure or time-out), ValueError (an unknown "
       "scoring_mode), TypeError or OverflowError (an argument of the wrong type or range), KeyboardInterrupt "
       "when interrupted. A run cut short by its limits still returns, with the reasons in its coverage."),
    FN(build_locate,
       "build_locate(root_dir, diff_range, budget_tokens=None, alpha=None, tau=None, scoring_mode=None, "
       "timeout=None, paths=None)\n--\n\n"
       "The command line's locate mode: the same pipeline and selection as the pack mode, rendered as the compact "
       "\"vornask.locate.v1\" JSON string (ranked items with provenance reasons, no source bodies). Arguments as "
       "for build_diff_context.\n\n"
       "Raises what build_diff_context raises."),
    FN(build_impact,
       "build_impact(root_dir, diff_range, alpha=None, scoring_mode=None, timeout=None, paths=None, "
       "markdown=False, symbol=None, budget=None)\n--\n\n"
       "The command line's impact mode: callers outside the diff, their tests and the range's cross-commit "
       "overlap, returned as a \"vornask.impact.v1\" JSON string or as the markdown that the hook injects; one "
       "renderer serves every surface. symbol analyses one definition instead of the change; budget caps the "
       "text in tokens (None: 2000; below zero: no cap). A run of the whole change is recorded as its review for "
       "the hook.\n\n"
       "Raises GitError, ValueError (an unknown scoring_mode or a malformed symbol), LookupError (a symbol that "
       "is not found), TypeError or OverflowError (a bad argument), KeyboardInterrupt when interrupted."),
    FN(hook_respond,
       "hook_respond(event, stdin_json, gate=False)\n--\n\n"
       "The `vornask hook <event>` command for installations that reach the tool through its Python package (the "
       "agent's plugin runs it pinned under a Python tool runner): the JSON answer as a str, or None for silence; "
       "an internal fault is silence too, since the hook contract is that a failure never blocks the agent's tool "
       "call.\n\n"
       "Raises ValueError for an event other than \"pretooluse\" or \"posttooluse\", TypeError for a bad "
       "argument, KeyboardInterrupt when interrupted."),
    FN(compute_scored_state,
       "compute_scored_state(root_dir, diff_range, alpha=None, scoring_mode=None, timeout=None)\n--\n\n"
       "Runs build_diff_context up to its selection and keeps the scored run as a PyScoredState, which "
       "select_with_params selects again under other budgets without repeating the work.\n\n"
       "Raises what build_diff_context raises."),
    FN(select_with_params,
       "select_with_params(state, budget_tokens=None, tau=None, no_content=False)\n--\n\n"
       "The context document (a dict, as build_diff_context returns it but without latency) of a PyScoredState "
       "selected under budget_tokens and tau.\n\n"
       "Raises TypeError when state is no PyScoredState or an argument has the wrong type, OverflowError for a "
       "budget out of range, KeyboardInterrupt when interrupted."),
    {nullptr, nullptr, 0, nullptr},
};

// Function objects point back into this table after registration, so it must not be a local or be
// rebuilt. Everything below the null row would go unseen.
PyMethodDef tool_functions[] = {
    FN(get_raw_diff_text,
       "get_raw_diff_text(root_dir, diff_range, timeout=None, paths=None)\n--\n\n"
       "The disclosable patch and what the sanitizer replaced in it, as (text, redaction_count, kinds); a secret "
       "on a removed line exists nowhere else in the artifact, so the caller merges this count into the "
       "document's own redactions.\n\n"
       "Raises GitError (no repository, a range git refuses, a path outside the repository, a git failure or "
       "time-out), TypeError or OverflowError (a bad argument), KeyboardInterrupt when interrupted."),
    FN(resolve_diff_range,
       "resolve_diff_range(root_dir, diff_range)\n--\n\n"
       "The commit that a duration spec (24h, 8d, 1h30m) resolves to, or the range verbatim when it is an ordinary "
       "revision; exported so that the command line phrases its messages in terms of the same window that the "
       "pipeline diffed, instead of restating the duration grammar. Returns a str, \"\" when the window reaches "
       "before the first commit.\n\n"
       "Raises GitError (no repository, a range git refuses, a malformed duration, a git failure), TypeError for "
       "a bad argument."),
    FN(get_language_for_file,
       "get_language_for_file(path)\n--\n\n"
       "The language the engine reads a file as, from its name (a str or os.PathLike), as a str such as "
       "\"python\"; None when it has none.\n\n"
       "Raises TypeError for a path that is no str or os.PathLike."),
    FN(count_tokens,
       "count_tokens(text)\n--\n\n"
       "The number of tokens the budgets count text as (o200k_base, times VORNASK_TOKEN_SAFETY_FACTOR), an "
       "int.\n\n"
       "Raises RuntimeError when the rank table cannot be loaded, TypeError for text that is no str."),
    FN(is_secret_path,
       "is_secret_path(path)\n--\n\n"
       "The engine's secret-path policy, for tree mode and the MCP tools: True when the file name (a str or "
       "os.PathLike) names a key or credential file, which the engine never shows.\n\n"
       "Raises TypeError for a path that is no str or os.PathLike."),
    FN(sanitize_text,
       "sanitize_text(text)\n--\n\n"
       "The artifact sanitizer for the surfaces that Python reads itself (tree mode, the MCP server's fetch and "
       "glob tools): the clean text, how many credential shapes were replaced, and which, as (text, count, "
       "kinds).\n\n"
       "Raises TypeError for text that is no str."),
    FN(withheld_paths,
       "withheld_paths(root_dir, rel_paths)\n--\n\n"
       "Which of rel_paths the engine withholds (secret by name, or ignored as git resolves it), so that the MCP "
       "fetch refuses exactly what selection refuses; it runs off the interpreter lock because it spawns git "
       "check-ignore. Returns a list of str, in the order of rel_paths (each a str or os.PathLike).\n\n"
       "Raises TypeError for a bad argument, KeyboardInterrupt when interrupted."),
    FN(build_project_graph,
       "build_project_graph(root_dir)\n--\n\n"
       "Parses and links the whole working tree of root_dir (a str or os.PathLike) into a PyProjectGraph, the "
       "input of the graph analytics and exports; a build cut short says \"partial\" in its status.\n\n"
       "Raises RuntimeError when root_dir cannot be resolved, TypeError for a bad argument, KeyboardInterrupt when "
       "interrupted."),
    FN(hotspots,
       "hotspots(pg, top=10, edge_types=None)\n--\n\n"
       "The top files of a PyProjectGraph by how many other files they link to, as a list of (path, score, "
       "{\"out_degree\": n}); edge_types limits the edges counted to those categories.\n\n"
       "Raises TypeError for a pg that is no PyProjectGraph or a bad argument, ValueError for an unknown edge "
       "type."),
    FN(coupling_metrics,
       "coupling_metrics(pg, level=\"directory\", edge_types=None)\n--\n\n"
       "Cohesion, coupling and instability of each group of a PyProjectGraph at level (\"fragment\", "
       "\"file\" or \"directory\"), as a list of PyModuleMetrics.\n\n"
       "Raises TypeError for a pg that is no PyProjectGraph or a bad argument, ValueError for an unknown level or "
       "edge type."),
    FN(quotient_graph,
       "quotient_graph(pg, level=\"directory\")\n--\n\n"
       "A PyProjectGraph collapsed onto its fragments, files or directories, as a PyQuotientGraph.\n\n"
       "Raises TypeError for a pg that is no PyProjectGraph or a bad argument, ValueError for an unknown level."),
    FN(to_mermaid,
       "to_mermaid(qg, top_n=50)\n--\n\n"
       "A Mermaid flowchart (a str) of the heaviest top_n nodes of a PyQuotientGraph.\n\n"
       "Raises TypeError for a qg that is no PyQuotientGraph or a bad argument."),
    FN(graph_to_json_string,
       "graph_to_json_string(pg, level=\"fragment\")\n--\n\n"
       "A PyProjectGraph at level as a JSON string of its nodes and edges.\n\n"
       "Raises TypeError for a pg that is no PyProjectGraph or a bad argument, ValueError for an unknown level."),
    FN(graph_to_graphml_string,
       "graph_to_graphml_string(pg, level=\"fragment\")\n--\n\n"
       "A PyProjectGraph at level as a GraphML document (a str).\n\n"
       "Raises TypeError for a pg that is no PyProjectGraph or a bad argument, ValueError for an unknown level."),
    FN(graph_summary,
       "graph_summary(pg, top_n=10, level=\"fragment\")\n--\n\n"
       "Counts of a PyProjectGraph as a dict: nodes, edges, files, density, edges by type and the top_n nodes by "
       "in-degree; a partial graph adds its status and limit reasons.\n\n"
       "Raises TypeError for a pg that is no PyProjectGraph or a bad argument, ValueError for an unknown level."),
    {nullptr, nullptr, 0, nullptr},
};

// Consumes the reference to value on each path and accepts null, so a constructor call can be
// written directly as the argument. The name goes into __all__ before the attribute is set; if the
// second step fails, the -1 ends the import.
int add_named(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    // Attaching gives the module a reference of its own; the local one is needed for the append
    // below and is released right after it.
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* n = PyUnicode_FromString(name);
  // A null n must not be handed to PyList_Append, so its failure is folded into the same -1.
  int appended = n ? PyList_Append(all, n) : -1;
  Py_XDECREF(n);
  Py_DECREF(all);
  if (appended < 0) {
    PyErr_Clear();
    Py_DECREF(value);
    raise_fault("could not append __name__ to __all__");
    return -1;
  }
  // An attribute that already exists under this name is replaced, while __all__ would then list
  // the name twice; names in the tables should therefore be unique.
  int r = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return r;
}

int add_functions(PyObject* module, PyMethodDef* table) {
  // Fetched once for the whole table; the function objects keep references of their own, so it can
  // be released after the loop.
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return -1;
  int r = 0;
  // The test of r stops at the first failure, so the Python error that is set belongs to that row
  // and is not overwritten by a later one.
  for (PyMethodDef* def = table; def->ml_name && r == 0; ++def)
    r = add_named(module, def->ml_name, PyCFunction_NewEx(def, module, modname));
  Py_DECREF(modname);
  return r;
}

int add_type(PyObject* module, const char* name, PyObject* type) {
  if (!type) return -1;
  // The slot in get_or_create keeps its reference for the process and add_named uses one up, so
  // the count has to rise by one for each import.
  Py_INCREF(type);
  return add_named(module, name, type);
}

int module_exec_impl(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  // Registration order is visible to Python as the order of __all__: runs, state and token, tools,
  // graph classes, defaults and scoring modes, and at the end the two exceptions.
  if (add_functions(module, run_functions) < 0) return -1;
  if (add_type(module, "PyScoredState", state_type()) < 0) return -1;
  if (add_type(module, "CancelToken", token_type()) < 0) return -1;
  if (add_functions(module, tool_functions) < 0) return -1;
  if (add_type(module, "PyProjectGraph", graph_type()) < 0) return -1;
  if (add_type(module, "PyQuotientGraph", quotient_type()) < 0) return -1;
  if (add_type(module, "PyModuleMetrics", metrics_type()) < 0) return -1;
  if (add_named(module, "DEFAULT_TAU", PyFloat_FromDouble(kDefaultTau)) < 0) return -1;
  if (add_named(module, "DEFAULT_ALPHA", PyFloat_FromDouble(kDefaultAlpha)) < 0) return -1;
  if (add_named(module, "DEFAULT_CORE_BUDGET_FRACTION", PyFloat_FromDouble(kDefaultCoreBudgetFraction)) < 0) {
    return -1;
  }
  if (add_named(module, "DEFAULT_SCORING", utf8_str(scoring_mode_name(kDefaultScoringMode))) < 0) {
    return -1;
  }
  // An unsigned 64-bit number, the type to_seconds fills in when timeout is None, so the published
  // default and the one in force are the same constant.
  if (add_named(module, "DEFAULT_TIMEOUT", PyLong_FromUnsignedLongLong(kDefaultTimeoutSecs)) < 0) return -1;
  {
    PyObject* modes = PyList_New(0);
    if (!modes) return -1;
    // The names come from the engine's own table, so a mode added there shows up in Python without
    // a change here.
    for (const ScoringModeRow& m : SCORING_MODES) {
      if (!append_new(modes, utf8_str(m.name))) {
        Py_DECREF(modes);
        return -1;
      }
    }
    // The list now belongs to add_named, also when it fails, so this return releases nothing.
    if (add_named(module, "SCORING_MODES", modes) < 0) return -1;
  }
  // A type that could not be made is null here with the internal fault set, and the import fails
  // with that exception.
  if (add_type(module, "GitError", git_error_type()) < 0) return -1;
  if (add_type(module, "ComputeTimeoutError", timeout_error_type()) < 0) return -1;
  return 0;
}

// Translates exceptions as `guarded` does but returns -1, the failure value of an exec slot.
// Nothing here goes through `released`, so PythonErrorSet needs no handler.
int module_exec(PyObject* module) {
  try {
    return module_exec_impl(module);
  } catch (const std::exception& e) {
    raise_fault(std::string("internal fault: ") + e.what());
  } catch (...) {
    raise_fault("internal fault");
  }
  return -1;
}

// Read by the import system after PyInit__vornask has returned. The version tests are needed
// because older headers do not define these slot names.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The type objects and exception types are shared by the whole process,
    // which an interpreter with its own lock must not see.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The name must match the init function's suffix, and the method table is null because
// module_exec_impl registers the functions itself, together with their __all__ entries.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vornask", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Stands outside the unnamed namespace because the interpreter looks the symbol up in the shared
// library by its C name. No Python object is made here; a failure to fill the module shows up in
// module_exec.
PyMODINIT_FUNC PyInit__vornask(void) { return PyModuleDef_Init(&module_def); }
