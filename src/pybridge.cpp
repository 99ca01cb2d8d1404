// The CPython face of the engine: the only file that includes Python.h.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sanitize.hpp"
#include "tokens.hpp"

namespace {

// --- the boundary between Python and the engine ---------------------------------

// Broken invariants surface as this type: a BaseException, so that a caller's
// `except Exception` does not swallow an engine fault.
PyObject* internal_fault_type = nullptr;

void raise_internal_fault(const std::string& message) {
  // Until module_exec has created the type, and if creating it fails, faults surface as
  // SystemError. The caller must hold the interpreter.
  PyObject* type = internal_fault_type ? internal_fault_type : PyExc_SystemError;
  PyErr_SetString(type, message.c_str());
}

// Runs one entry from Python; no C++ exception may unwind into the interpreter.
template <class F>
PyObject* boundary(F&& body) noexcept {
  try {
    // A body that returns nullptr must have set a Python exception itself; the handlers below set
    // one for whatever it throws. bad_alloc is caught ahead of std::exception, its base, to become
    // MemoryError.
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown internal fault");
  }
  return nullptr;
}

// Runs engine work with the interpreter released; an exception thrown by the
// work is rethrown once the interpreter is held again.
template <class F>
auto without_interpreter(F&& work) -> decltype(work()) {
  // The work may not leave the released section by throwing, since that would skip the macro that
  // takes the interpreter back. The exception is parked here instead. The work must not touch
  // Python objects.
  std::exception_ptr fault;
  std::optional<decltype(work())> result;
  Py_BEGIN_ALLOW_THREADS
  try {
    result.emplace(work());
  } catch (...) {
    fault = std::current_exception();
  }
  Py_END_ALLOW_THREADS
  if (fault) std::rethrow_exception(fault);
  return std::move(*result);
}

// Adds the note "while processing '<param>'" to the pending exception.
void note_parameter(const char* param) {
  PyObject *type, *value, *tb;
  // Fetching clears the pending exception, which lets add_note be called, and normalizing makes
  // `value` a real instance to call it on. Where add_note is missing or fails, that second error
  // is cleared so that the restored one is what the caller sees.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    std::string note = std::string("while processing '") + param + "'";
    PyObject* res = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (res) {
      Py_DECREF(res);
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, tb);
}

// A `str` argument as an owned UTF-8 copy.
std::optional<std::string> text_arg(PyObject* obj, const char* param) {
  // An empty result means a Python exception is pending, so callers just return nullptr.
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'str'", Py_TYPE(obj)->tp_name);
    note_parameter(param);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // Fails for a string with lone surrogates, which have no UTF-8 form. The buffer belongs to the
  // str object, so it is copied by length: the copy keeps embedded NULs and can be used while the
  // interpreter is released.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) {
    note_parameter(param);
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

PyObject* str_from(std::string_view s) {
  // Bytes that are not valid UTF-8 become U+FFFD instead of raising an error.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// --- functions -------------------------------------------------------------------

PyObject* py_count_tokens(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    static const char* kwlist[] = {"text", nullptr};
    PyObject* text_obj = nullptr;
    // Parsed as a plain object so that text_arg does the type check and adds the parameter note.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:count_tokens", const_cast<char**>(kwlist), &text_obj))
      return nullptr;
    auto text = text_arg(text_obj, "text");
    if (!text) return nullptr;
    // Reads just the C++ copy of the text, so other Python threads can run during the count.
    auto count = without_interpreter([&]() -> vornask::Result<std::uint32_t> {
      auto exact = vornask::count_o200k_tokens(*text);
      if (!exact) return exact;
      return vornask::apply_token_safety_factor(*exact);
    });
    // An error returned by the engine becomes RuntimeError, whereas one thrown by it reaches
    // boundary and becomes an internal fault.
    if (!count) {
      PyErr_SetString(PyExc_RuntimeError, count.error().display().c_str());
      return nullptr;
    }
    return PyLong_FromUnsignedLong(*count);
  });
}

PyObject* py_is_secret_path(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    static const char* kwlist[] = {"path", nullptr};
    PyObject* path_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:is_secret_path", const_cast<char**>(kwlist), &path_obj))
      return nullptr;
    // Only a str is accepted; a pathlib.Path raises TypeError and has to be converted by the
    // caller.
    auto path = text_arg(path_obj, "path");
    if (!path) return nullptr;
    return PyBool_FromLong(vornask::is_secret_file_name(*path));
  });
}

PyObject* py_sanitize_text(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    static const char* kwlist[] = {"text", nullptr};
    PyObject* text_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:sanitize_text", const_cast<char**>(kwlist), &text_obj))
      return nullptr;
    auto text = text_arg(text_obj, "text");
    if (!text) return nullptr;
    vornask::RedactedText r = vornask::redact_secrets(*text);
    // The list starts with empty slots and PyList_SET_ITEM hands each reference over to it, so on
    // failure releasing the list also releases the kinds stored so far.
    PyObject* kinds = PyList_New(static_cast<Py_ssize_t>(r.kinds.size()));
    if (!kinds) return nullptr;
    for (std::size_t i = 0; i < r.kinds.size(); ++i) {
      PyObject* kind = str_from(r.kinds[i]);
      if (!kind) {
        Py_DECREF(kinds);
        return nullptr;
      }
      PyList_SET_ITEM(kinds, static_cast<Py_ssize_t>(i), kind);
    }
    PyObject* clean = str_from(r.text);
    PyObject* count = PyLong_FromUnsignedLongLong(r.count);
    if (!clean || !count) {
      Py_XDECREF(clean);
      Py_XDECREF(count);
      Py_DECREF(kinds);
      return nullptr;
    }
    // The N format passes all three references to the tuple, so nothing is released afterwards.
    // Python receives text, count, kinds in that order.
    return Py_BuildValue("(NNN)", clean, count, kinds);
  });
}

// --- registration ------------------------------------------------------------------

template <class F>
PyCFunction as_cfunction(F* fn) {
  // These functions take a third argument, kwargs, that PyCFunction lacks. The interpreter calls
  // them with it because of METH_KEYWORDS, so that flag must stay in each definition below.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// The function objects keep a pointer to their definition, so these need static storage. CPython
// reads the signature in front of the "--" line as the function's text signature.
PyMethodDef count_tokens_def = {"count_tokens", as_cfunction(py_count_tokens),
                                METH_VARARGS | METH_KEYWORDS, "count_tokens(text)\n--\n\n"};
PyMethodDef is_secret_path_def = {
    "is_secret_path", as_cfunction(py_is_secret_path), METH_VARARGS | METH_KEYWORDS,
    "is_secret_path(path)\n--\n\nThe engine's secret-path policy, for tree mode and the MCP tools."};
PyMethodDef sanitize_text_def = {
    "sanitize_text", as_cfunction(py_sanitize_text), METH_VARARGS | METH_KEYWORDS,
    "sanitize_text(text)\n--\n\nThe artifact sanitizer for the surfaces that Python reads itself (tree mode, the "
    "MCP server's fetch and glob tools): the clean text, how many credential shapes were replaced, and which."};

// Sets the attribute and appends its name to __all__; steals `value`.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
  // Lets a caller pass the result of a constructor unchecked; the exception that constructor set
  // stays pending.
  if (!value) return -1;
  // The reference is taken over on success only, hence the release on failure.
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_DECREF(value);
    return -1;
  }
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  PyObject* py_name = PyUnicode_FromString(name);
  int rc = py_name && PyList_Check(all) ? PyList_Append(all, py_name) : -1;
  Py_XDECREF(py_name);
  Py_DECREF(all);
  if (rc < 0) {
    // An `__all__` that is not a list leaves no exception pending while a failed append does;
    // clearing first gives both the same report.
    PyErr_Clear();
    raise_internal_fault("could not append __name__ to __all__");
    return -1;
  }
  return 0;
}

int add_function(PyObject* module, PyMethodDef* def) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (!module_name) return -1;
  PyObject* fn = PyCFunction_NewEx(def, module, module_name);
  // The function object holds its own reference to the name by now.
  Py_DECREF(module_name);
  return add_to_module(module, def->ml_name, fn);
}

int module_exec(PyObject* module) {
  PyObject* ok = boundary([&]() -> PyObject* {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "expected a module object");
      return nullptr;
    }
    // The type is shared by the whole process and kept, so running this again for another module
    // object reuses the same class.
    if (!internal_fault_type) {
      internal_fault_type = PyErr_NewExceptionWithDoc("_vornask.InternalFault", nullptr, PyExc_BaseException, nullptr);
      if (!internal_fault_type) {
        PyErr_Clear();
        raise_internal_fault("Failed to initialize new exception type.");
        return nullptr;
      }
    }
    for (PyMethodDef* def : {&count_tokens_def, &is_secret_path_def, &sanitize_text_def}) {
      if (add_function(module, def) < 0) return nullptr;
    }
    // None merely signals success to the code below, which turns boundary's pointer into the 0 or
    // -1 that an exec slot returns.
    Py_RETURN_NONE;
  });
  if (!ok) return -1;
  Py_DECREF(ok);
  return 0;
}

// The gil slot tells a free-threaded interpreter that loading this module need not switch the GIL
// back on, so entries may then run in parallel. The guard drops it for headers that predate it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vornask", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a module: the interpreter creates the module from it and then runs
// module_exec.
PyMODINIT_FUNC PyInit__vornask(void) { return PyModuleDef_Init(&module_def); }
