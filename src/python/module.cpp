// The CPython module's function tables and its initialisation. The module's
// files (python/) are the only code that includes Python.h.
//
// Every entry from Python runs inside `guarded`, so a C++ exception becomes
// the internal-fault exception instead of unwinding into the interpreter.
// Engine work runs with the thread detached from the interpreter and only on
// owned copies of the arguments.
#include "bridge.hpp"

#include "base/malloc_arenas.hpp"

namespace vornask::py {

// ---------------------------------------------------------------------------
// Module

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The lambda passes the interpreter's three arguments on unchanged. F is a template argument, so
  // each instantiation is a plain function with its own address, which a method table can hold; a
  // capturing lambda has no such address.
  return guarded([&] { return F(self, args, kwargs); });
}

// One name gives both halves of a row: FN(build_locate, ...) exports "build_locate" and points it
// at entry<py_build_locate>. The cast goes through void (*)() because the three-argument signature
// differs from PyCFunction; METH_KEYWORDS tells CPython to call it with three arguments. In the
// doc text, the signature up to "--" and the blank line becomes __text_signature__, so it must
// keep that form.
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

// Needs static storage: the function objects that add_functions makes keep pointing at their rows
// for as long as they live. The row with a null name ends the loop there, so new rows go above it.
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

// Binds value under name in the module and lists the name in __all__. It takes over the caller's
// reference to value on success and on failure, so callers must not release it afterwards. A null
// value means that making it failed, and returns -1 with that error still set, which lets callers
// nest the creating call.
int add_named(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  // The module has no __all__ when the first name is added. The lookup error is then cleared and a
  // fresh list is attached, which later calls find and extend.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    // A list that cannot be created or attached fails the import; both references held here are
    // given up first, and the Python error stays set.
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  // A name that cannot be made into a str takes the same failure path as an append that fails,
  // since both leave appended at -1.
  PyObject* n = PyUnicode_FromString(name);
  int appended = n ? PyList_Append(all, n) : -1;
  Py_XDECREF(n);
  // The module's own reference keeps the list alive, so the local one can go before the result is
  // checked.
  Py_DECREF(all);
  // The original error is dropped because raise_fault puts the internal-fault exception in its
  // place.
  if (appended < 0) {
    PyErr_Clear();
    Py_DECREF(value);
    raise_fault("could not append __name__ to __all__");
    return -1;
  }
  // SetAttrString takes a reference of its own, so the one handed in is released whether or not
  // the binding worked.
  int r = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return r;
}

// Registers rows until the null name or the first failure. Rows bound before a failure stay in the
// module, but -1 makes the import itself fail.
int add_functions(PyObject* module, PyMethodDef* table) {
  // This name becomes __module__ of each function. It is a new reference, shared by the rows and
  // released once after the loop.
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return -1;
  int r = 0;
  // The module is passed as the functions' self. A function object that cannot be made arrives in
  // add_named as null and ends the loop through r.
  for (PyMethodDef* def = table; def->ml_name && r == 0; ++def)
    r = add_named(module, def->ml_name, PyCFunction_NewEx(def, module, modname));
  Py_DECREF(modname);
  return r;
}

// For objects that a process-wide slot owns. The getter returns a borrowed pointer while add_named
// consumes a reference, so one is added first; without it the slot would be left pointing at an
// object whose count is one too low. A null type means that the getter has already set the error.
int add_type(PyObject* module, const char* name, PyObject* type) {
  if (!type) return -1;
  Py_INCREF(type);
  return add_named(module, name, type);
}

// Fills the module in a fixed order, which is also the order of the names in __all__. The first
// step that fails returns -1 with a Python error set, and the steps after it do not run.
int module_exec_impl(PyObject* module) {
  // The steps below ask the object for its module name and set attributes on it, so anything but a
  // module is refused before the first of them.
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  // Before the engine starts a thread.
  cap_malloc_arenas();
  // The state and token types are created by the calls after this one, on first use; a second
  // import in the same process finds them ready in their slots.
  if (add_functions(module, run_functions) < 0) return -1;
  if (add_type(module, "PyScoredState", state_type()) < 0) return -1;
  if (add_type(module, "CancelToken", token_type()) < 0) return -1;
  // The tools come after PyScoredState and CancelToken, so moving this line changes the order of
  // __all__.
  if (add_functions(module, tool_functions) < 0) return -1;
  if (add_type(module, "PyProjectGraph", graph_type()) < 0) return -1;
  if (add_type(module, "PyQuotientGraph", quotient_type()) < 0) return -1;
  if (add_type(module, "PyModuleMetrics", metrics_type()) < 0) return -1;
  // The defaults are published from the constants themselves, so Python reads the values the
  // argument converters use for None. A number object that cannot be made is null, which add_named
  // turns into -1.
  if (add_named(module, "DEFAULT_TAU", PyFloat_FromDouble(kDefaultTau)) < 0) return -1;
  if (add_named(module, "DEFAULT_ALPHA", PyFloat_FromDouble(kDefaultAlpha)) < 0) return -1;
  if (add_named(module, "DEFAULT_CORE_BUDGET_FRACTION", PyFloat_FromDouble(kDefaultCoreBudgetFraction)) < 0) {
    return -1;
  }
  // Published as the mode's name, the same kind of text that the scoring_mode argument takes.
  if (add_named(module, "DEFAULT_SCORING", utf8_str(scoring_mode_name(kDefaultScoringMode))) < 0) {
    return -1;
  }
  if (add_named(module, "DEFAULT_TIMEOUT", PyLong_FromUnsignedLongLong(kDefaultTimeoutSecs)) < 0) return -1;
  {
    // Until add_named takes the list over, this block owns it and has to release it on each early
    // return.
    PyObject* modes = PyList_New(0);
    if (!modes) return -1;
    for (const ScoringModeRow& m : SCORING_MODES) {
      // append_new gives up the new string in either case, so on failure the list is the one thing
      // left to release.
      if (!append_new(modes, utf8_str(m.name))) {
        Py_DECREF(modes);
        return -1;
      }
    }
    // No Py_DECREF on failure here: add_named has already consumed the list, and a second release
    // would free it twice.
    if (add_named(module, "SCORING_MODES", modes) < 0) return -1;
  }
  // On failure the getter has already raised the internal fault, so add_type only has to pass -1
  // on.
  if (add_type(module, "GitError", git_error_type()) < 0) return -1;
  if (add_type(module, "ComputeTimeoutError", timeout_error_type()) < 0) return -1;
  return 0;
}

// Has its own handlers instead of `guarded`, which reports failure as a null pointer: an exec slot
// has to return -1 with a Python error set. An exception that escaped would unwind into the import
// machinery.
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

// The exec slot makes this a multi-phase module: the import system creates the module object first
// and then runs module_exec on it. On a free-threaded interpreter the Py_mod_gil row keeps the
// import from turning the interpreter lock back on, so the module's code must not count on that
// lock. The zero row ends the list.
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

// The size of 0 declares no per-module state, in line with the types and exceptions being kept in
// process-wide slots. The definition must be static because the interpreter keeps using it after
// the init function has returned.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vornask", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace vornask::py

// CPython finds this symbol by name: PyInit_ followed by the module name, here "_vornask", so the
// two must change together. It only hands back the definition; module_exec does the filling later
// in the import.
PyMODINIT_FUNC PyInit__vornask(void) { return PyModuleDef_Init(&vornask::py::module_def); }
