// The argument converters and the walker that turns documents into Python values.
#include "bridge.hpp"

namespace vornask::py {

// ---------------------------------------------------------------------------
// Argument conversion. Each converter returns false with a Python error set;
// `noted` then adds the note naming the parameter.

void add_parameter_note(PyObject* exc, const char* name) {
  std::string note = std::string("while processing '") + name + "'";
  PyObject* r = PyObject_CallMethod(exc, "add_note", "s", note.c_str());
  if (r) {
    Py_DECREF(r);
  } else {
    PyErr_Clear();
  }
}

bool noted(const char* name) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
  if (exc) add_parameter_note(exc, name);
  PyErr_SetRaisedException(exc);
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) add_parameter_note(value, name);
  PyErr_Restore(type, value, tb);
#endif
  return false;
}

bool is_none(PyObject* o) { return o == nullptr || o == Py_None; }

bool to_text(PyObject* o, const char* name, std::string& out) {
  if (!o || !PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", o ? Py_TYPE(o)->tp_name : "NoneType");
    return noted(name);
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return noted(name);
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

bool to_text_encoded(PyObject* o, const char* name, const char* errors, std::string& out) {
  if (!o || !PyUnicode_Check(o)) return to_text(o, name, out);
  PyObject* bytes = PyUnicode_AsEncodedString(o, "utf-8", errors);
  if (!bytes) return noted(name);
  out.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return true;
}

// A path's str as the bytes os.fsencode gives: a file name that is not
// UTF-8 comes from os.fsdecode (and from the engine's documents) with its
// bytes as surrogate escapes, and names the same file on the way back.
bool path_text_bytes(PyObject* o, const char* name, std::string& out) {
  return to_text_encoded(o, name, "surrogateescape", out);
}

// A path: a str, or an os.PathLike whose __fspath__ gives one. Any other
// object is refused as to_text refuses it.
bool to_path(PyObject* o, const char* name, std::string& out) {
  if (!o || PyUnicode_Check(o) || PyBytes_Check(o) ||
      !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__")) {
    return path_text_bytes(o, name, out);
  }
  PyObject* fs = PyOS_FSPath(o);
  if (!fs) return noted(name);
  const bool ok = path_text_bytes(fs, name, out);
  Py_DECREF(fs);
  return ok;
}

// A directory argument: a path without NUL bytes, which the operating system
// would cut the path at (Python's own file functions refuse them alike).
bool to_root(PyObject* o, std::string& out) {
  if (!to_path(o, "root_dir", out)) return false;
  if (out.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return noted("root_dir");
  }
  return true;
}

bool to_opt_text(PyObject* o, const char* name, std::optional<std::string>& out) {
  if (is_none(o)) return true;
  std::string s;
  if (!to_text(o, name, s)) return false;
  out = std::move(s);
  return true;
}

// A list of texts; of paths (str or os.PathLike) when `paths` is set.
bool to_text_list(PyObject* o, const char* name, std::vector<std::string>& out, bool paths) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list of strings");
    return noted(name);
  }
  bool seq = PyList_Check(o) || PyTuple_Check(o);
  if (!seq) {
    PyObject* abc = sequence_abc();
    if (!abc) return noted(name);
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
    if (paths) {
      std::string text;
      if (!to_path(item, name, text)) {
        Py_DECREF(fast);
        return false;
      }
      out.push_back(std::move(text));
      continue;
    }
    if (!PyUnicode_Check(item)) {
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
    out.emplace_back(s, static_cast<std::size_t>(len));
  }
  Py_DECREF(fast);
  return true;
}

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
  if (PyLong_Check(o)) {
    num = o;
    Py_INCREF(num);
  } else if (index && !PyFloat_Check(o) && Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_index) {
    num = PyNumber_Index(o);
    if (!num) return noted(name);
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", Py_TYPE(o)->tp_name);
    return noted(name);
  }
  int overflow = 0;
  long long sign_probe = PyLong_AsLongLongAndOverflow(num, &overflow);
  if (overflow < 0 || (overflow == 0 && sign_probe < 0)) {
    Py_DECREF(num);
    PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
    return noted(name);
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(num);
  Py_DECREF(num);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return noted(name);
  if (v > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return noted(name);
  }
  out = v;
  return true;
}

bool to_opt_u32(PyObject* o, const char* name, std::optional<std::uint32_t>& out) {
  if (is_none(o)) return true;
  unsigned long long v = 0;
  if (!to_unsigned(o, name, 4294967295ULL, false, v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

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
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return noted(name);
  out = v;
  return true;
}

bool to_opt_f64(PyObject* o, const char* name, std::optional<double>& out) {
  if (is_none(o)) return true;
  double v = 0;
  if (!to_f64(o, name, 0.0, v)) return false;
  out = v;
  return true;
}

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
  if (tname == "numpy.bool_" || tname == "numpy.bool") {
    int r = PyObject_IsTrue(o);
    if (r < 0) return noted(name);
    out = r == 1;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", Py_TYPE(o)->tp_name);
  return noted(name);
}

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
      if (!std::isfinite(d)) Py_RETURN_NONE;
      return PyFloat_FromDouble(d);
    }
    case V::string: {
      // Text is UTF-8; only a file name may hold other bytes, and it comes
      // out as os.fsdecode gives it.
      const auto& s = v.get_ref<const std::string&>();
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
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
  PyObject* result = json_node_to_python(root);
  if (!result || !root.is_structured()) return result;
  struct Open {
    const nlohmann::ordered_json* value;
    PyObject* out;  // borrowed: the enclosing container (or the result) holds it
    nlohmann::ordered_json::const_iterator next;
  };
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
      const std::string& key = top.next.key();
      PyObject* k = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "surrogateescape");
      ok = k && PyDict_SetItem(top.out, k, o) == 0;
      Py_XDECREF(k);
    }
    ++top.next;
    if (!ok) {
      Py_XDECREF(o);
      Py_DECREF(result);
      return nullptr;
    }
    if (item.is_structured()) stack.push_back({&item, o, item.cbegin()});
    Py_DECREF(o);
  }
  return result;
}

PyObject* utf8_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* str_list(const std::vector<std::string>& items, const char* errors) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = PyUnicode_DecodeUTF8(items[i].data(), static_cast<Py_ssize_t>(items[i].size()), errors);
    if (!s) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

}  // namespace vornask::py
