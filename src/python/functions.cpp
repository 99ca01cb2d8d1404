// The module's functions: each converts its arguments, runs the engine with
// the thread released from the interpreter and converts the answer.
#include "bridge.hpp"

namespace vornask::py {

// ---------------------------------------------------------------------------
// Functions

#define PARSE(fmt, ...)                                                                                \
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw), __VA_ARGS__)) return nullptr

using Clock = std::chrono::steady_clock;

// Milliseconds as a double, with the fraction kept: 1,500 microseconds come out as 1.5. Clock is
// the steady clock, so setting the system time during a run does not distort the figure.
double elapsed_ms_since(Clock::time_point start) {
  auto end = Clock::now();
  if (end <= start) return 0.0;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Gives the context document as Python objects. The arguments are first turned into plain C++
// values in a ContextRequest, the engine then works from those alone, and its answer passes
// through context_document_json and json_to_python. A null return means that a Python error is
// set.
PyObject* py_build_diff_context(PyObject*, PyObject* args, PyObject* kwargs) {
  // The names stand in the same order as the O units of the format and the addresses passed to
  // PARSE, since the parser matches all three by position. The null pointer ends the list.
  static const char* kw[] = {"root_dir", "diff_range", "budget_tokens", "alpha",   "tau",   "no_content",
                             "full",     "scoring_mode", "timeout",     "paths",   nullptr};
  // The two required arguments need no initial value, because parsing fails unless both are given.
  // The optional ones must start as null: the parser leaves the variable of an omitted argument
  // untouched, and the converters take null and None alike as the default. All of these are
  // borrowed references.
  PyObject *a_root, *a_range, *a_budget = nullptr, *a_alpha = nullptr, *a_tau = nullptr, *a_nc = nullptr,
                              *a_full = nullptr, *a_mode = nullptr, *a_timeout = nullptr, *a_paths = nullptr;
  // PARSE hides a return: on a bad call the function ends here with the parser's error set. The
  // name after the colon is the one shown in that error.
  PARSE("OO|OOOOOOOO:build_diff_context", &a_root, &a_range, &a_budget, &a_alpha, &a_tau, &a_nc, &a_full, &a_mode,
        &a_timeout, &a_paths);
  ContextRequest r;
  std::optional<std::string> mode;
  // The converters run from left to right and stop at the first failure, so its error is the one
  // raised. to_text_list does not accept null, hence the is_none test before it; an omitted
  // `paths` leaves the list empty. parse_mode comes last: a wrongly typed `timeout` is reported
  // before an unknown scoring mode.
  if (!to_root(a_root, r.root_dir) || !to_text(a_range, "diff_range", r.diff_range) ||
      !to_opt_u32(a_budget, "budget_tokens", r.budget_tokens) || !to_f64(a_alpha, "alpha", kDefaultAlpha, r.alpha) ||
      !to_opt_f64(a_tau, "tau", r.tau) || !to_flag(a_nc, "no_content", r.no_content) ||
      !to_flag(a_full, "full", r.full) || !to_mode_text(a_mode, mode) ||
      !to_seconds(a_timeout, "timeout", r.timeout_secs) ||
      (!is_none(a_paths) && !to_text_list(a_paths, "paths", r.paths, true)) || !parse_mode(mode, r.scoring_mode)) {
    return nullptr;
  }
  // The time covers the released call as a whole, but neither the argument conversion before it
  // nor the building of the Python document after it.
  auto start = Clock::now();
  // The lambda uses only the C++ values in `r`. A Python object must not be touched while the
  // thread is released from the interpreter.
  auto result = released([&] { return run_context(r); });
  double elapsed = elapsed_ms_since(start);
  if (!result) return raise_engine_error(result.error());
  return json_to_python(context_document_json(*result, elapsed));
}

// Takes the arguments of build_diff_context without `no_content` and `full`, converted by the same
// rules, but returns the engine's text as a str and measures no time.
PyObject* py_build_locate(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", "diff_range", "budget_tokens", "alpha", "tau", "scoring_mode",
                             "timeout",  "paths",      nullptr};
  PyObject *a_root, *a_range, *a_budget = nullptr, *a_alpha = nullptr, *a_tau = nullptr, *a_mode = nullptr,
                              *a_timeout = nullptr, *a_paths = nullptr;
  PARSE("OO|OOOOOO:build_locate", &a_root, &a_range, &a_budget, &a_alpha, &a_tau, &a_mode, &a_timeout, &a_paths);
  LocateRequest r;
  std::optional<std::string> mode;
  if (!to_root(a_root, r.root_dir) || !to_text(a_range, "diff_range", r.diff_range) ||
      !to_opt_u32(a_budget, "budget_tokens", r.budget_tokens) || !to_f64(a_alpha, "alpha", kDefaultAlpha, r.alpha) ||
      !to_opt_f64(a_tau, "tau", r.tau) || !to_mode_text(a_mode, mode) ||
      !to_seconds(a_timeout, "timeout", r.timeout_secs) ||
      (!is_none(a_paths) && !to_text_list(a_paths, "paths", r.paths, true)) || !parse_mode(mode, r.scoring_mode)) {
    return nullptr;
  }
  auto result = released([&] { return run_locate(r); });
  if (!result) return raise_engine_error(result.error());
  // utf8_str decodes with "replace", so a byte that is not valid UTF-8 becomes U+FFFD in the str
  // instead of raising an error.
  return utf8_str(*result);
}

// Gives the impact report as text cut to a token budget. A `symbol` selects the symbol run;
// otherwise the diff range is used. A successful run over the whole change also leaves the manual
// review marker.
PyObject* py_build_impact(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", "diff_range", "alpha",  "scoring_mode", "timeout",
                             "paths",    "markdown",   "symbol", "budget",       nullptr};
  PyObject *a_root, *a_range, *a_alpha = nullptr, *a_mode = nullptr, *a_timeout = nullptr, *a_paths = nullptr,
                              *a_md = nullptr, *a_symbol = nullptr, *a_budget = nullptr;
  PARSE("OO|OOOOOOO:build_impact", &a_root, &a_range, &a_alpha, &a_mode, &a_timeout, &a_paths, &a_md, &a_symbol,
        &a_budget);
  std::string root, range;
  double alpha = kDefaultAlpha;
  ScoringMode mode = kDefaultScoringMode;
  std::uint64_t timeout = kDefaultTimeoutSecs;
  std::vector<std::string> paths;
  bool markdown = false;
  std::optional<std::string> symbol;
  std::optional<long long> budget;
  std::optional<std::string> mode_text;
  // None and an empty list for `paths` both leave the vector empty, which below counts as the
  // whole change. `budget` is read as a signed number, so that a negative value reaches the clamp
  // instead of being refused; one too large for a long long still raises OverflowError here.
  if (!to_root(a_root, root) || !to_text(a_range, "diff_range", range) ||
      !to_f64(a_alpha, "alpha", kDefaultAlpha, alpha) || !to_mode_text(a_mode, mode_text) ||
      !to_seconds(a_timeout, "timeout", timeout) || (!is_none(a_paths) && !to_text_list(a_paths, "paths", paths, true)) ||
      !to_flag(a_md, "markdown", markdown) || !to_opt_text(a_symbol, "symbol", symbol) ||
      !to_i64(a_budget, "budget", budget) || !parse_mode(mode_text, mode)) {
    return nullptr;
  }
  // A budget beyond what a count can hold, or below zero, means no limit.
  std::uint32_t budget_tokens = DEFAULT_IMPACT_BUDGET;
  // With None the default stays. Otherwise 800 stays 800 and 0 stays 0, while -1 and 5000000000
  // both become 0xFFFFFFFF. The range test must precede the cast, which would otherwise wrap
  // 4294967296 to 0.
  if (budget) budget_tokens = *budget < 0 || *budget > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(*budget);
  // An empty range is handed to the engine as no range at all. The marker name below is still
  // computed from the text as it was given.
  std::optional<std::string> range_arg;
  if (!range.empty()) range_arg = range;
  // The return type is spelled out because the body returns both a std::unexpected and the fitted
  // text, from which no common type could be deduced.
  auto result = released([&]() -> Result<std::string> {
    // The run and the review marker's fingerprint read one copy of the index.
    WorkTreeIndexScope work_tree_index;
    // A manual run of the whole change counts as its review for the hook,
    // unless the caller was interrupted and never sees it. The marker's name
    // needs a few git children of its own and no report: they run beside it.
    const bool marks_review = !symbol && paths.empty();
    // Stays empty when no marker is due, so a symbol run or one limited to paths does not start
    // the extra work. The task holds `root` and `range` by reference, so neither may be changed
    // while it runs.
    std::optional<Aside<std::optional<std::string>>> marker_name;
    if (marks_review) marker_name.emplace([&root, &range] { return manual_review_marker_name(root, range); });
    auto report = symbol ? run_symbol_impact(root, *symbol, paths, alpha, mode, timeout)
                         : run_impact_with_deadline(root, range_arg, paths, alpha, mode, timeout);
    // Leaving here on a failed run skips the marker, so an analysis that gave no report does not
    // count as a review.
    if (!report) return std::unexpected(report.error());
    // The marker is written from the whole report, before the text is fitted, so `markdown` and
    // `budget` have no influence on it. marker_name holds a value whenever marks_review is true,
    // which is why that test comes first.
    if (marks_review && !call_interrupted()) write_manual_review_marker(marker_name->get(), *report);
    return fitted_impact_text(*report, markdown, budget_tokens);
  });
  if (!result) return raise_engine_error(result.error());
  return utf8_str(*result);
}

// Answers one hook event with a str, or None when there is nothing to say. Wrong argument types
// and unknown event names raise an error before the engine is started.
PyObject* py_hook_respond(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"event", "stdin_json", "gate", nullptr};
  PyObject *a_event, *a_stdin, *a_gate = nullptr;
  PARSE("OO|O:hook_respond", &a_event, &a_stdin, &a_gate);
  std::string event, stdin_json;
  bool gate = false;
  // "surrogatepass" lets a lone surrogate in the hook's input through: U+D800 becomes the bytes ED
  // A0 80, where the strict encoding used for `event` would raise an error.
  if (!to_text(a_event, "event", event) || !to_text_encoded(a_stdin, "stdin_json", "surrogatepass", stdin_json) ||
      !to_flag(a_gate, "gate", gate)) {
    return nullptr;
  }
  // The name is looked up only after all three arguments have converted, so a wrongly typed `gate`
  // is reported before an unknown event.
  const std::optional<HookEvent> hook_event = hook_event_from_arg(event);
  if (!hook_event) {
    std::string message = "unknown hook event ";
    append_json_string(message, event);
    message += ": " + hook_event_choices();
    set_error_text(PyExc_ValueError, message);
    return nullptr;
  }
  // The engine answers an internal fault with silence and a log line, so
  // that a failure never blocks the agent's tool call.
  auto answer = released([&] { return hook_respond_engine(*hook_event, stdin_json, gate); });
  // No answer becomes None and not an empty str, which lets the caller tell silence from text.
  if (!answer) Py_RETURN_NONE;
  return utf8_str(*answer);
}

// Does the scoring once and keeps the outcome in a Python object. `budget_tokens` and `tau` are
// missing here because they belong to select_with_params, which can be called repeatedly on one
// state with different values.
PyObject* py_compute_scored_state(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", "diff_range", "alpha", "scoring_mode", "timeout", nullptr};
  PyObject *a_root, *a_range, *a_alpha = nullptr, *a_mode = nullptr, *a_timeout = nullptr;
  PARSE("OO|OOO:compute_scored_state", &a_root, &a_range, &a_alpha, &a_mode, &a_timeout);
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
  auto result = released([&] { return compute_scored_state(root, range, alpha, mode, timeout); });
  if (!result) return raise_engine_error(result.error());
  return wrap_state(std::move(*result));
}

// Makes a new selection from a state that is already scored, without the root, range or scoring
// mode being given again.
PyObject* py_select_with_params(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"state", "budget_tokens", "tau", "no_content", nullptr};
  PyObject *a_state, *a_budget = nullptr, *a_tau = nullptr, *a_nc = nullptr;
  PARSE("O|OOO:select_with_params", &a_state, &a_budget, &a_tau, &a_nc);
  // This check must come before the cast below, which reads the object's memory as a StateObject
  // without any test of its own.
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
  auto result = released([&] { return reselect(*run, budget, tau, no_content); });
  if (!result) return raise_engine_error(result.error());
  // No time is measured for a reselection, so the document is built with std::nullopt where
  // build_diff_context passes its elapsed milliseconds.
  return json_to_python(context_document_json(*result, std::nullopt));
}

// Returns a tuple of the diff text, the number of redactions and the list of their kinds.
PyObject* py_get_raw_diff_text(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", "diff_range", "timeout", "paths", nullptr};
  PyObject *a_root, *a_range, *a_timeout = nullptr, *a_paths = nullptr;
  PARSE("OO|OO:get_raw_diff_text", &a_root, &a_range, &a_timeout, &a_paths);
  std::string root, range;
  std::uint64_t timeout = kDefaultTimeoutSecs;
  std::vector<std::string> paths;
  if (!to_root(a_root, root) || !to_text(a_range, "diff_range", range) ||
      !to_seconds(a_timeout, "timeout", timeout) || (!is_none(a_paths) && !to_text_list(a_paths, "paths", paths, true))) {
    return nullptr;
  }
  auto result = released([&] { return raw_diff_text(root, range, timeout, paths); });
  if (!result) return raise_engine_error(result.error());
  // All three objects are made before the one test below, so any of them may be null there; that
  // is why the cleanup uses Py_XDECREF.
  PyObject* text = utf8_str(result->text);
  PyObject* kinds = str_list(result->kinds);
  PyObject* count = PyLong_FromUnsignedLongLong(result->redactions);
  if (!text || !kinds || !count) {
    Py_XDECREF(text);
    Py_XDECREF(kinds);
    Py_XDECREF(count);
    return nullptr;
  }
  // PyTuple_Pack takes references of its own, so the three held here are given up afterwards,
  // whether or not the tuple could be made.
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
  auto result = released([&] { return resolve_diff_range_text(root, range); });
  if (!result) {
    // A git failure is raised as the type from git_error_type with its display text; other errors
    // take the usual way through raise_engine_error.
    if (const GitError* g = result.error().git()) {
      if (PyObject* t = git_error_type()) set_error_text(t, g->display());
      return nullptr;
    }
    return raise_engine_error(result.error());
  }
  return utf8_str(*result);
}

// Looks the language up from the path text alone and gives None when there is no match. The path
// is converted by to_path, so a str or an os.PathLike will do.
PyObject* py_get_language_for_file(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"path", nullptr};
  PyObject* a_path;
  PARSE("O:get_language_for_file", &a_path);
  std::string path;
  if (!to_path(a_path, "path", path)) return nullptr;
  auto lang = language_for_file_name(path);
  if (!lang) Py_RETURN_NONE;
  return utf8_str(*lang);
}

// Returns the token count after the safety factor, not the exact one. The flag given to `released`
// turns true at 1,048,576 bytes of UTF-8, not characters: 600,000 two-byte letters make 1,200,000
// bytes and pass it.
PyObject* py_count_tokens(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"text", nullptr};
  PyObject* a_text;
  PARSE("O:count_tokens", &a_text);
  std::string text;
  if (!to_text(a_text, "text", text)) return nullptr;
  // A text below a megabyte is counted in well under the time a Ctrl-C may take.
  auto count = released(
      [&]() -> Result<std::uint32_t> {
        auto exact = count_o200k_tokens(text);
        // A failed count is passed on unchanged, so the factor is applied only to a real number.
        if (!exact) return exact;
        return apply_token_safety_factor(*exact);
      },
      text.size() >= (std::size_t{1} << 20));
  if (!count) {
    set_error_text(PyExc_RuntimeError, count.error().display());
    return nullptr;
  }
  // The count has 32 bits and an unsigned long has at least as many, so nothing is cut off.
  return PyLong_FromUnsignedLong(*count);
}

// Judges the path by its text alone. A file name that is not UTF-8 arrives with its original
// bytes, because to_path undoes the surrogate escapes of os.fsdecode.
PyObject* py_is_secret_path(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"path", nullptr};
  PyObject* a_path;
  PARSE("O:is_secret_path", &a_path);
  std::string path;
  if (!to_path(a_path, "path", path)) return nullptr;
  return PyBool_FromLong(is_secret_file_name(path));
}

// Returns the redacted text, the number of redactions and their kinds, in the same order as
// get_raw_diff_text. The work is done without releasing the interpreter.
PyObject* py_sanitize_text(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"text", nullptr};
  PyObject* a_text;
  PARSE("O:sanitize_text", &a_text);
  std::string text;
  if (!to_text(a_text, "text", text)) return nullptr;
  RedactedText r = redact_secrets(text);
  PyObject* clean = utf8_str(r.text);
  PyObject* count = PyLong_FromUnsignedLongLong(r.count);
  PyObject* kinds = str_list(r.kinds);
  if (!clean || !count || !kinds) {
    Py_XDECREF(clean);
    Py_XDECREF(count);
    Py_XDECREF(kinds);
    return nullptr;
  }
  // The N units hand the three references over to the tuple, so no Py_DECREF may follow, unlike
  // after PyTuple_Pack.
  return Py_BuildValue("(NNN)", clean, count, kinds);
}

PyObject* py_withheld_paths(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", "rel_paths", nullptr};
  PyObject *a_root, *a_paths;
  PARSE("OO:withheld_paths", &a_root, &a_paths);
  std::string root;
  std::vector<std::string> paths;
  // `rel_paths` is required and has no is_none test: None goes to to_text_list and is refused with
  // a TypeError.
  if (!to_root(a_root, root) || !to_text_list(a_paths, "rel_paths", paths, true)) return nullptr;
  auto result = released([&] { return withheld_paths_of(root, paths); });
  // The paths must come back as the str the caller passed in. A name holding the byte E9 arrives
  // as U+DCE9, is handled as that byte and leaves as U+DCE9 again; "replace" would lose it.
  return str_list(result, "surrogateescape");
}

// Builds the graph that the functions with a `pg` argument work on. A failure is raised as
// RuntimeError with the engine's display text, not through raise_engine_error.
PyObject* py_build_project_graph(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"root_dir", nullptr};
  PyObject* a_root;
  PARSE("O:build_project_graph", &a_root);
  std::string root;
  if (!to_root(a_root, root)) return nullptr;
  auto result = released([&] { return build_project_graph_model(root); });
  if (!result) {
    set_error_text(PyExc_RuntimeError, result.error().display());
    return nullptr;
  }
  return wrap_graph(std::move(*result));
}

// The optional `edge_types` argument, as the category filter it names.
bool edge_types_arg(PyObject* o, CategoryFilter& out) {
  // None leaves this without a value, while an empty list gives a value with no names in it, so
  // parse_edge_categories can tell the two apart.
  std::optional<std::vector<std::string>> types;
  if (!to_opt_text_list(o, "edge_types", types)) return false;
  auto filter = parse_edge_categories(types);
  if (!filter) {
    set_error_text(PyExc_ValueError, filter.error().display());
    return false;
  }
  out = std::move(*filter);
  return true;
}

// A new list of one object per row, or null with the error set.
template <class Rows, class Convert>
PyObject* list_of_rows(Rows& rows, Convert convert) {
  // The list starts empty and grows, so dropping it after a failed row releases just the rows
  // already appended.
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  // The rows are visited by non-const reference, which lets a converter move the contents out, as
  // coupling_metrics does.
  for (auto& r : rows) {
    // append_new takes over the reference that `convert` returns and treats null as a failure, so
    // the result needs no test or release here.
    if (!append_new(list, convert(r))) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

// Lists the `top` highest ranked files, ten by default. The shared pointer `g` keeps the graph
// alive for the whole call.
PyObject* py_hotspots(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"pg", "top", "edge_types", nullptr};
  PyObject *a_pg, *a_top = nullptr, *a_types = nullptr;
  PARSE("O|OO:hotspots", &a_pg, &a_top, &a_types);
  std::shared_ptr<const GraphModel> g;
  std::uint64_t top = 10;
  CategoryFilter filter{};
  if (!extract_project_graph_arg(a_pg, g) || !to_count(a_top, "top", 10, top) || !edge_types_arg(a_types, filter))
    return nullptr;
  auto rows = hotspots(*g, top, filter);
  return list_of_rows(rows, [](const auto& r) {
    // A row looks like ("a.py", 2.5, {"out_degree": 3}). N takes over the new str, and if that is
    // null the whole value fails with its error kept. The cast matters because k reads an unsigned
    // long from the variable arguments.
    return Py_BuildValue("(Nd{s:k})", utf8_str(r.file), r.score, "out_degree", static_cast<unsigned long>(r.out_degree));
  });
}

// Null and None select `dflt`, which goes through the same parser as a given name and so must be a
// valid level. The callers differ: the coupling and quotient functions pass "directory", the
// exports and the summary "fragment".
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
  CategoryFilter filter{};
  if (!extract_project_graph_arg(a_pg, g) || !level_arg(a_level, "directory", level) ||
      !edge_types_arg(a_types, filter))
    return nullptr;
  auto rows = coupling_metrics(*g, level, filter);
  // Each row is moved into its Python object, so `rows` must not be read after this call.
  return list_of_rows(rows, [](auto& m) { return module_metrics_into_py(std::move(m)); });
}

// Groups the graph at the given level and returns the wrapped result, the kind of object that
// to_mermaid takes as `qg`.
PyObject* py_quotient_graph(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"pg", "level", nullptr};
  PyObject *a_pg, *a_level = nullptr;
  PARSE("O|O:quotient_graph", &a_pg, &a_level);
  std::shared_ptr<const GraphModel> g;
  QuotientLevel level{};
  if (!extract_project_graph_arg(a_pg, g) || !level_arg(a_level, "directory", level)) return nullptr;
  return wrap_quotient(build_quotient(*g, level, utf8_root(*g), std::nullopt));
}

PyObject* py_to_mermaid(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"qg", "top_n", nullptr};
  PyObject *a_qg, *a_top = nullptr;
  PARSE("O|O:to_mermaid", &a_qg, &a_top);
  std::shared_ptr<const QuotientGraph> q;
  std::uint64_t top = 50;
  // extract_quotient_arg takes a quotient graph, so a project graph has to go through
  // quotient_graph first. An omitted `top_n` means 50.
  if (!extract_quotient_arg(a_qg, q) || !to_count(a_top, "top_n", 50, top)) return nullptr;
  return utf8_str(to_mermaid(*q, top));
}

// Returns the JSON as a str. It shares export_graph_view and the default level with
// graph_to_graphml_string; only the writer at the end differs.
PyObject* py_graph_to_json_string(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"pg", "level", nullptr};
  PyObject *a_pg, *a_level = nullptr;
  PARSE("O|O:graph_to_json_string", &a_pg, &a_level);
  std::shared_ptr<const GraphModel> g;
  QuotientLevel level{};
  if (!extract_project_graph_arg(a_pg, g) || !level_arg(a_level, "fragment", level)) return nullptr;
  return utf8_str(graph_view_to_json(export_graph_view(*g, level)));
}

PyObject* py_graph_to_graphml_string(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"pg", "level", nullptr};
  PyObject *a_pg, *a_level = nullptr;
  PARSE("O|O:graph_to_graphml_string", &a_pg, &a_level);
  std::shared_ptr<const GraphModel> g;
  QuotientLevel level{};
  if (!extract_project_graph_arg(a_pg, g) || !level_arg(a_level, "fragment", level)) return nullptr;
  return utf8_str(write_graphml(export_graph_view(*g, level)));
}

// Collects the figures in an ordered JSON object and converts that, so the resulting dict keeps
// its keys in the order they are set here.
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
  nlohmann::ordered_json j;
  j["node_count"] = s.node_count;
  j["edge_count"] = s.edge_count;
  j["file_count"] = s.file_count;
  // A density that is not finite would reach Python as None, since json_to_python has no other
  // form for it.
  j["density"] = s.density;
  // Made an object explicitly: with no edge types a default value would stay null and come out as
  // None instead of an empty dict. The array below is made explicit for the same reason.
  auto counts = nlohmann::ordered_json::object();
  for (const auto& [name, n] : s.edge_type_counts) counts[name] = n;
  j["edge_type_counts"] = std::move(counts);
  auto top_list = nlohmann::ordered_json::array();
  for (const auto& r : s.top_in_degree) {
    nlohmann::ordered_json row;
    row["label"] = r.label;
    row["in_degree"] = r.in_degree;
    top_list.push_back(std::move(row));
  }
  j["top_in_degree"] = std::move(top_list);
  // These keys exist only for a graph that hit a limit. A complete graph has no `status` at all,
  // so callers must test for the key rather than compare its value.
  if (!g->limit_reasons.empty()) {
    j["status"] = "partial";
    j["limit_reasons"] = g->limit_reasons;
    if (!g->limited_files.empty()) j["limited_files"] = graph_limited_files_json(*g);
  }
  return json_to_python(j);
}

}  // namespace vornask::py
