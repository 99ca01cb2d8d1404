// The module's classes: CancelToken and the result wrappers.
#include "bridge.hpp"

namespace vornask::py {

// ---------------------------------------------------------------------------
// Classes

std::atomic<PyObject*> g_token_type{nullptr};
// These slots hold the reference PyType_FromSpec returned, and nothing in this file drops it, so a
// class lives on once it is made. A null slot means the class has not been made yet or that making
// it failed.
std::atomic<PyObject*> g_state_type{nullptr};
std::atomic<PyObject*> g_graph_type{nullptr};
std::atomic<PyObject*> g_quotient_type{nullptr};
std::atomic<PyObject*> g_metrics_type{nullptr};

// --- CancelToken

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The allocations below can throw; guarded turns that into a Python exception, since a C++
  // exception must not unwind through the interpreter's C frames.
  return guarded([&]() -> PyObject* {
    // Either pointer may be null, so each is tested before its size is read. CancelToken(1)
    // arrives with a tuple of size 1 and is refused.
    if ((args && PyTuple_GET_SIZE(args) > 0) || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
      PyErr_SetString(PyExc_TypeError, "CancelToken() takes no arguments");
      return nullptr;
    }
    // The record holds a pointer to a heap-allocated shared_ptr because tp_alloc hands out zeroed
    // memory and runs no C++ constructors. Until release() the unique_ptr still owns it, so a
    // failed tp_alloc frees the flag.
    auto flag = std::make_unique<std::shared_ptr<std::atomic<bool>>>(std::make_shared<std::atomic<bool>>(false));
    auto* self = reinterpret_cast<TokenObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // Ownership passes only after the last step that can fail; from here dealloc_owner deletes the
    // shared_ptr.
    self->flag = flag.release();
    return reinterpret_cast<PyObject*>(self);
  });
}

PyObject* token_cancel(PyObject* self, PyObject*) {
  // An atomic store cannot throw, so this needs no guarded. It pairs with the acquire loads that
  // poll the flag from other threads. Nothing in this class sets the flag back to false, so a
  // cancelled token stays cancelled.
  reinterpret_cast<TokenObject*>(self)->flag->get()->store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyObject* token_cancelled(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<TokenObject*>(self)->flag->get()->load(std::memory_order_acquire));
}

PyObject* token_scope(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"work", nullptr};
    PyObject* work = nullptr;
    // "O" yields a borrowed reference, kept alive by the caller's arguments for the length of the
    // call.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:scope", const_cast<char**>(kw), &work)) return nullptr;
    // The engine's token slot: governors made inside work() share this flag.
    CancelTokenScope token_scope(*reinterpret_cast<TokenObject*>(self)->flag);
    // The result or the null with its exception goes back unchanged, and the token scope ends
    // after work() has returned. If work() enters released on the main thread, the engine polls
    // that call's own flag, and this token is copied into it once per 50 ms slice, so a cancel()
    // from another thread may take about that long to arrive.
    return PyObject_CallNoArgs(work);
  });
}

// The scope entry takes three parameters, so it is cast through a plain function pointer to fit
// the table; METH_KEYWORDS is what makes the interpreter call it with all three. The text before
// "--" in each doc string becomes the signature that inspect shows.
PyMethodDef token_methods[] = {
    {"cancel", token_cancel, METH_NOARGS, "cancel($self)\n--\n\nWithdraws the request; running work stops at its next poll."},
    {"scope", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(token_scope)), METH_VARARGS | METH_KEYWORDS,
     "scope($self, work)\n--\n\nRuns work() with this token as the thread's current cancel token."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes the attribute read-only: Python code has to go through cancel() to change
// the flag.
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

PyType_Slot token_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(token_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owner<TokenObject, &TokenObject::flag>)},
    {Py_tp_methods, token_methods},
    {Py_tp_getset, token_getset},
    {Py_tp_doc, const_cast<char*>(kTokenDoc)},
    {0, nullptr},
};

// The size must be that of the record, as tp_alloc reserves exactly that much. The flags leave out
// Py_TPFLAGS_BASETYPE, so Python code cannot subclass the token. Unlike the result classes below,
// this one may be instantiated from Python.
PyType_Spec token_spec = {"_vornask.CancelToken", sizeof(TokenObject), 0, kClassFlags, token_slots};

PyObject* token_type() {
  // Returns the slot's own reference, so callers must not release it. When creation fails the slot
  // stays null, the exception is left set, and the next call tries again.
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

// Without the disallow flag, Python could call the class and get an instance whose run pointer is
// still null. wrap_state is unaffected, because it calls tp_alloc directly.
PyType_Spec state_spec = {"_vornask.PyScoredState", sizeof(StateObject), 0,
                          kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, state_slots};

PyObject* state_type() {
  return get_or_create(g_state_type, [] { return PyType_FromSpec(&state_spec); });
}

// --- PyProjectGraph

const GraphModel& graph_of(PyObject* self) { return **reinterpret_cast<GraphObject*>(self)->graph; }

PyObject* graph_fragment_count(PyObject* self, void*) {
  // graph_of dereferences twice, first the record's pointer and then the shared_ptr, and checks
  // neither; it relies on wrap_graph having filled both.
  return PyLong_FromSize_t(graph_of(self).fragments.size());
}
PyObject* graph_node_count(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(graph_of(self).node_count); }
PyObject* graph_edge_count(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(graph_of(self).edge_count); }
PyObject* graph_root_dir(PyObject* self, void*) { return utf8_str(graph_of(self).root); }
// "complete", or "partial" for a graph whose build was cut short, as a run
// document's coverage says it.
PyObject* graph_status(PyObject* self, void*) {
  // Only limit_reasons decides this. A graph with entries in limited_files but no limit reason
  // still reads as "complete".
  return utf8_str(graph_of(self).limit_reasons.empty() ? "complete" : "partial");
}
PyObject* graph_limit_reasons(PyObject* self, void*) {
  // Converted anew on every read, so a caller that changes the result does not touch the shared
  // graph.
  return json_to_python(nlohmann::ordered_json(graph_of(self).limit_reasons));
}
// The files it could not read, as a run document's coverage names them.
nlohmann::ordered_json graph_limited_files_json(const GraphModel& g) {
  // Starts as an explicit array because a default JSON value is null: with no limited files the
  // result has to be [] and not null.
  auto files = nlohmann::ordered_json::array();
  for (const LimitedFile& f : g.limited_files) {
    nlohmann::ordered_json entry;
    entry["path"] = f.path;
    entry["reason"] = limit_reason_name(f.reason);
    files.push_back(std::move(entry));
  }
  return files;
}
PyObject* graph_limited_files(PyObject* self, void*) {
  return json_to_python(graph_limited_files_json(graph_of(self)));
}
PyObject* graph_repr(PyObject* self) {
  const auto& g = graph_of(self);
  // The closing parenthesis is held back so that the status can be added first, as in
  // "ProjectGraph(fragments=3, nodes=3, edges=2, status=partial)".
  std::string s = "ProjectGraph(fragments=" + std::to_string(g.fragments.size()) +
                  ", nodes=" + std::to_string(g.node_count) + ", edges=" + std::to_string(g.edge_count);
  if (!g.limit_reasons.empty()) s += ", status=partial";
  return utf8_str(s + ")");
}

PyGetSetDef graph_getset[] = {
    {"fragment_count", guarded_get<graph_fragment_count>, nullptr, nullptr, nullptr},
    {"node_count", guarded_get<graph_node_count>, nullptr, nullptr, nullptr},
    {"edge_count", guarded_get<graph_edge_count>, nullptr, nullptr, nullptr},
    {"root_dir", guarded_get<graph_root_dir>, nullptr, nullptr, nullptr},
    {"status", guarded_get<graph_status>, nullptr, nullptr, nullptr},
    {"limit_reasons", guarded_get<graph_limit_reasons>, nullptr, nullptr, nullptr},
    {"limited_files", guarded_get<graph_limited_files>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The repr goes through guarded_repr because building its string can throw.
PyType_Slot graph_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owner<GraphObject, &GraphObject::graph>)},
    {Py_tp_getset, graph_getset},
    {Py_tp_repr, reinterpret_cast<void*>(guarded_repr<graph_repr>)},
    {Py_tp_doc, const_cast<char*>("The whole project's fragment graph.")},
    {0, nullptr},
};

PyType_Spec graph_spec = {"_vornask.PyProjectGraph", sizeof(GraphObject), 0,
                          kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, graph_slots};

PyObject* graph_type() {
  return get_or_create(g_graph_type, [] { return PyType_FromSpec(&graph_spec); });
}

// --- PyQuotientGraph

const QuotientGraph& quotient_of(PyObject* self) { return **reinterpret_cast<QuotientObject*>(self)->quotient; }

// Both counts are taken from the containers' sizes, whereas the project graph's node and edge
// counts are stored fields.
PyObject* quotient_node_count(PyObject* self, void*) { return PyLong_FromSize_t(quotient_of(self).nodes.size()); }
PyObject* quotient_edge_count(PyObject* self, void*) { return PyLong_FromSize_t(quotient_of(self).edges.size()); }

PyGetSetDef quotient_getset[] = {
    {"node_count", guarded_get<quotient_node_count>, nullptr, nullptr, nullptr},
    {"edge_count", guarded_get<quotient_edge_count>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot quotient_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owner<QuotientObject, &QuotientObject::quotient>)},
    {Py_tp_getset, quotient_getset},
    {Py_tp_doc, const_cast<char*>("A project graph collapsed onto fragments, files or directories.")},
    {0, nullptr},
};

PyType_Spec quotient_spec = {"_vornask.PyQuotientGraph", sizeof(QuotientObject), 0,
                             kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, quotient_slots};

PyObject* quotient_type() {
  return get_or_create(g_quotient_type, [] { return PyType_FromSpec(&quotient_spec); });
}

// --- PyModuleMetrics

const ModuleMetrics& metrics_of(PyObject* self) { return *reinterpret_cast<MetricsObject*>(self)->metrics; }

PyObject* metrics_name(PyObject* self, void*) { return utf8_str(metrics_of(self).name); }
PyObject* metrics_cohesion(PyObject* self, void*) { return PyFloat_FromDouble(metrics_of(self).cohesion); }
PyObject* metrics_coupling(PyObject* self, void*) { return PyFloat_FromDouble(metrics_of(self).coupling); }
PyObject* metrics_instability(PyObject* self, void*) { return PyFloat_FromDouble(metrics_of(self).instability); }
PyObject* metrics_fan_in(PyObject* self, void*) { return PyLong_FromUnsignedLong(metrics_of(self).fan_in); }
PyObject* metrics_fan_out(PyObject* self, void*) { return PyLong_FromUnsignedLong(metrics_of(self).fan_out); }

PyGetSetDef metrics_getset[] = {
    {"name", guarded_get<metrics_name>, nullptr, nullptr, nullptr},
    {"cohesion", guarded_get<metrics_cohesion>, nullptr, nullptr, nullptr},
    {"coupling", guarded_get<metrics_coupling>, nullptr, nullptr, nullptr},
    {"instability", guarded_get<metrics_instability>, nullptr, nullptr, nullptr},
    {"fan_in", guarded_get<metrics_fan_in>, nullptr, nullptr, nullptr},
    {"fan_out", guarded_get<metrics_fan_out>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The record owns a plain ModuleMetrics rather than a shared_ptr, so dealloc_owner deletes the
// value itself and each wrapper has its own copy.
PyType_Slot metrics_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_owner<MetricsObject, &MetricsObject::metrics>)},
    {Py_tp_getset, metrics_getset},
    {Py_tp_doc, const_cast<char*>("Cohesion, coupling and instability of one group of the project graph.")},
    {0, nullptr},
};

PyType_Spec metrics_spec = {"_vornask.PyModuleMetrics", sizeof(MetricsObject), 0,
                            kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, metrics_slots};

PyObject* metrics_type() {
  return get_or_create(g_metrics_type, [] { return PyType_FromSpec(&metrics_spec); });
}


// The engine value is made before the object, so a failed allocation on
// either side leaves nothing half-built behind.
PyObject* wrap_graph(std::shared_ptr<const GraphModel> g) {
  // Only the shared_ptr is moved, so several wrappers can share one graph. It must not be null,
  // since the getters dereference it unchecked.
  auto value = std::make_unique<std::shared_ptr<const GraphModel>>(std::move(g));
  // A null from graph_type() passes through alloc_object, so one test below covers both failures.
  // The allocation also takes the reference to the type that dealloc_owner gives back.
  auto* o = alloc_object<GraphObject>(graph_type());
  if (!o) return nullptr;
  o->graph = value.release();
  return reinterpret_cast<PyObject*>(o);
}

PyObject* wrap_quotient(QuotientGraph q) {
  auto value =
      std::make_unique<std::shared_ptr<const QuotientGraph>>(std::make_shared<const QuotientGraph>(std::move(q)));
  auto* o = alloc_object<QuotientObject>(quotient_type());
  if (!o) return nullptr;
  o->quotient = value.release();
  return reinterpret_cast<PyObject*>(o);
}

PyObject* module_metrics_into_py(ModuleMetrics m) {
  auto value = std::make_unique<ModuleMetrics>(std::move(m));
  auto* o = alloc_object<MetricsObject>(metrics_type());
  if (!o) return nullptr;
  o->metrics = value.release();
  return reinterpret_cast<PyObject*>(o);
}

// Follows the same order as wrap_graph; the state shares the prepared run with whoever else still
// holds it.
PyObject* wrap_state(std::shared_ptr<const PreparedRun> run) {
  auto value = std::make_unique<std::shared_ptr<const PreparedRun>>(std::move(run));
  auto* o = alloc_object<StateObject>(state_type());
  if (!o) return nullptr;
  o->run = value.release();
  return reinterpret_cast<PyObject*>(o);
}

bool extract_instance(PyObject* o, PyObject* type, const char* name, const char* class_name) {
  // A null type means the class could not be made; its exception is already set and must not be
  // replaced by a TypeError.
  if (!type) return false;
  // None is refused like any other object. Passing 5 for pg gives "argument 'pg': 'int' object is
  // not an instance of 'PyProjectGraph'".
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object is not an instance of '%s'", name, Py_TYPE(o)->tp_name,
                 class_name);
    return false;
  }
  return true;
}

bool extract_project_graph_arg(PyObject* o, std::shared_ptr<const GraphModel>& out) {
  if (!extract_instance(o, graph_type(), "pg", "PyProjectGraph")) return false;
  // The check above has to come first, since the cast is valid only for this record. Copying the
  // shared_ptr keeps the graph alive even if the Python object is freed while the caller works
  // detached from the interpreter. On failure out is left as it was.
  out = *reinterpret_cast<GraphObject*>(o)->graph;
  return true;
}

bool extract_quotient_arg(PyObject* o, std::shared_ptr<const QuotientGraph>& out) {
  if (!extract_instance(o, quotient_type(), "qg", "PyQuotientGraph")) return false;
  // Takes a share in the same way, so the quotient can outlive its wrapper.
  out = *reinterpret_cast<QuotientObject*>(o)->quotient;
  return true;
}

}  // namespace vornask::py
