// What the files of the CPython module share: the boundary every call from
// Python crosses (`guarded`, `released`), the argument converters, the JSON
// walker, the classes' records and makers, and the functions the tables
// register. Only these files include Python.h.
#pragma once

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

namespace vornask::py {

// Once-per-process objects and errors (boundary.cpp)
PyObject* get_or_create(std::atomic<PyObject*>& slot, PyObject* (*create)());
PyObject* git_error_type();
PyObject* timeout_error_type();
PyObject* fault_type();
PyObject* sequence_abc();
void set_error_text(PyObject* type, std::string_view text);
void raise_fault(const std::string& message);
PyObject* raise_engine_error(const Error& e);

// Thrown once a Python exception is set that must reach the caller as it is:
// the one a signal handler raised while engine work ran.
struct PythonErrorSet {};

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
bool runs_signal_handlers();

// How long the main thread waits for engine work before it looks at the
// signals again: well inside the half second a Ctrl-C may take to be felt.
inline constexpr std::chrono::milliseconds kSignalSlice{50};

// Set on a worker's thread while it runs a call's work: whether the call gave
// up on it because a signal handler raised.
extern thread_local const std::atomic<bool>* t_call_interrupted;

// Whether the running call has been given up after a signal; its result will
// not be seen, so nothing should be kept on its behalf.
bool call_interrupted();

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
  std::optional<decltype(f())> out;
  std::exception_ptr error;
  const std::uint64_t saved_timeout = run_timeout_secs();
  if (!watch || !runs_signal_handlers()) {
    PyThreadState* ts = PyEval_SaveThread();
    try {
      out.emplace(f());
    } catch (...) {
      error = std::current_exception();
    }
    set_run_timeout_secs(saved_timeout);
    PyEval_RestoreThread(ts);
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
  const CancelFlag outer = current_cancel_token();
  const CancelFlag own = new_cancel_flag();
  auto pass_on_outer = [&] {
    if (outer && outer->load(std::memory_order_acquire)) own->store(true, std::memory_order_release);
  };
  pass_on_outer();
  std::atomic<bool> interrupted{false};
  PyThreadState* ts = PyEval_SaveThread();
  {
    CancelTokenScope call_token(own);
    AsideTask work([&] {
      struct Mark {
        explicit Mark(const std::atomic<bool>* flag) : saved(std::exchange(t_call_interrupted, flag)) {}
        ~Mark() { t_call_interrupted = saved; }
        const std::atomic<bool>* saved;
      } mark(&interrupted);
      out.emplace(f());
    }, ThreadKind::Call);
    while (!work.wait_for(kSignalSlice)) {
      pass_on_outer();
      PyEval_RestoreThread(ts);
      const bool raised = PyErr_CheckSignals() < 0;
      ts = PyEval_SaveThread();
      if (raised) {
        interrupted.store(true, std::memory_order_release);
        own->store(true, std::memory_order_release);
        break;
      }
    }
    try {
      work.wait();
    } catch (...) {
      error = std::current_exception();
    }
  }
  set_run_timeout_secs(saved_timeout);
  PyEval_RestoreThread(ts);
  if (interrupted.load(std::memory_order_acquire)) throw PythonErrorSet{};
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Getters and repr cross the same boundary as the functions.
template <PyObject* (*F)(PyObject*, void*)>
PyObject* guarded_get(PyObject* self, void* closure) {
  return guarded([&] { return F(self, closure); });
}
template <PyObject* (*F)(PyObject*)>
PyObject* guarded_repr(PyObject* self) {
  return guarded([&] { return F(self); });
}

// Argument converters and the JSON walker (convert.cpp)
bool noted(const char* name);
bool is_none(PyObject* o);
bool to_text(PyObject* o, const char* name, std::string& out);
// A str as its UTF-8 bytes under the codec error handler `errors`; anything
// else as to_text takes it. The hook's event text takes "surrogatepass": a
// str that is not valid Unicode (a wrapper that read stdin with
// "surrogateescape" passes invalid UTF-8 so) keeps its surrogates as their
// three-byte forms, which no JSON reader accepts, so the event answers as
// any unreadable one, with silence and a log line.
bool to_text_encoded(PyObject* o, const char* name, const char* errors, std::string& out);
bool to_path(PyObject* o, const char* name, std::string& out);
bool to_root(PyObject* o, std::string& out);
bool to_opt_text(PyObject* o, const char* name, std::optional<std::string>& out);
bool to_text_list(PyObject* o, const char* name, std::vector<std::string>& out, bool paths = false);
bool to_opt_text_list(PyObject* o, const char* name, std::optional<std::vector<std::string>>& out);
bool to_unsigned(PyObject* o, const char* name, unsigned long long max, bool index, unsigned long long& out);
bool to_opt_u32(PyObject* o, const char* name, std::optional<std::uint32_t>& out);
bool to_seconds(PyObject* o, const char* name, std::uint64_t& out);
bool to_count(PyObject* o, const char* name, std::uint64_t dflt, std::uint64_t& out);
bool to_f64(PyObject* o, const char* name, double dflt, double& out);
bool to_opt_f64(PyObject* o, const char* name, std::optional<double>& out);
bool to_flag(PyObject* o, const char* name, bool& out);
bool to_i64(PyObject* o, const char* name, std::optional<long long>& out);
bool to_mode_text(PyObject* o, std::optional<std::string>& out);
bool parse_mode(const std::optional<std::string>& text, ScoringMode& out);
bool append_new(PyObject* list, PyObject* item);
PyObject* json_to_python(const nlohmann::ordered_json& root);
PyObject* utf8_str(std::string_view s);
// `errors` "surrogateescape" for a list of file names, as os.fsdecode gives them.
PyObject* str_list(const std::vector<std::string>& items, const char* errors = "replace");

// Classes (classes.cpp): the records behind the instances, their types and
// the wrappers that make and read them.
struct TokenObject {
  PyObject_HEAD std::shared_ptr<std::atomic<bool>>* flag;
};

struct StateObject {
  PyObject_HEAD std::shared_ptr<const PreparedRun>* run;
};

struct GraphObject {
  PyObject_HEAD std::shared_ptr<const GraphModel>* graph;
};

struct QuotientObject {
  PyObject_HEAD std::shared_ptr<const QuotientGraph>* quotient;
};

struct MetricsObject {
  PyObject_HEAD ModuleMetrics* metrics;
};

// Frees the engine value a wrapper owns, then the wrapper; a heap type's
// instance holds a reference to its type, released last.
template <class Obj, auto Member>
void dealloc_owner(PyObject* self) {
  delete (reinterpret_cast<Obj*>(self)->*Member);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

#ifdef Py_TPFLAGS_IMMUTABLETYPE
constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT;
#endif

template <class T>
T* alloc_object(PyObject* type) {
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  return reinterpret_cast<T*>(tp->tp_alloc(tp, 0));
}

PyObject* token_type();
PyObject* state_type();
PyObject* graph_type();
PyObject* quotient_type();
PyObject* metrics_type();
PyObject* wrap_graph(std::shared_ptr<const GraphModel> g);
// The files a project graph could not read, as a run document's coverage names them.
nlohmann::ordered_json graph_limited_files_json(const GraphModel& g);
PyObject* wrap_quotient(QuotientGraph q);
PyObject* module_metrics_into_py(ModuleMetrics m);
PyObject* wrap_state(std::shared_ptr<const PreparedRun> run);
bool extract_instance(PyObject* o, PyObject* type, const char* name, const char* class_name);
bool extract_project_graph_arg(PyObject* o, std::shared_ptr<const GraphModel>& out);
bool extract_quotient_arg(PyObject* o, std::shared_ptr<const QuotientGraph>& out);

// Functions (functions.cpp)
PyObject* py_build_diff_context(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_build_locate(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_build_impact(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_hook_respond(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_compute_scored_state(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_select_with_params(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_get_raw_diff_text(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_resolve_diff_range(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_get_language_for_file(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_count_tokens(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_is_secret_path(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_sanitize_text(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_withheld_paths(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_build_project_graph(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_hotspots(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_coupling_metrics(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_quotient_graph(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_to_mermaid(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_graph_to_json_string(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_graph_to_graphml_string(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_graph_summary(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace vornask::py
