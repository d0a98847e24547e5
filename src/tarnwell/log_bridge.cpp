#include "tarnwell/log_bridge.hpp"

#include <Python.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/log.hpp"
#include "pyedge/py_ref.hpp"

namespace tarnwell {

using pyedge::PendingError;
using pyedge::PyRef;
using pyedge::message_str;

namespace {

using brindle::log::Level;

// Python's numeric level for a library level; 0 for levels never forwarded
// (anything finer than debug).
int python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    case Level::Trace: return 0;
  }
  return 0;
}

// One target's logger, its bound methods and its answers to isEnabledFor,
// taken at the target's first record and kept for the life of the process:
// asking Python on every record would cost more than most records.
struct Target {
  std::string target;
  PyObject* name = nullptr;  // the logger name, "::" replaced by "."
  PyObject* make_record = nullptr;
  PyObject* handle = nullptr;
  PyObject* pathname = nullptr;  // the target, shown as the record's source
  bool enabled[4] = {};          // by Level Error..Debug
};

class LogBridge final : public brindle::log::Backend {
 public:

  bool enabled(std::string_view target, Level level) override {
    const int py_level = python_level(level);
    if (py_level == 0) return false;
    const PyGILState_STATE gil = PyGILState_Ensure();
    const Target& t = lookup(target);
    const bool on = t.enabled[static_cast<int>(level) - 1];
    PyGILState_Release(gil);
    return on;
  }

  void write(const brindle::log::Record& record) override {
    const int py_level = python_level(record.level);
    if (py_level == 0) return;
    const PyGILState_STATE gil = PyGILState_Ensure();
    const Target& t = lookup(record.target);
    if (t.enabled[static_cast<int>(record.level) - 1]) forward(t, py_level, record.message);
    PyGILState_Release(gil);
  }

 private:
  // Builds the record with makeRecord and passes it to handle. Runs Python
  // code in the middle of a decode, so an error already pending is set aside
  // and a failure of logging itself is reported as unraisable rather than
  // leaking into the decode.
  void forward(const Target& t, int py_level, std::string_view message) {
    PendingError outer;
    outer.fetch();
    PyRef level(PyLong_FromLong(py_level));
    PyRef lineno(PyLong_FromLong(0));
    PyRef msg(message_str(message));
    PyRef args(PyTuple_New(0));
    PyRef rec;
    if (level && lineno && msg && args) {
      rec = PyRef(PyObject_CallFunctionObjArgs(t.make_record, t.name, level.get(), t.pathname,
                                               lineno.get(), msg.get(), args.get(), Py_None,
                                               nullptr));
    }
    if (rec) {
      PyRef done(PyObject_CallFunctionObjArgs(t.handle, rec.get(), nullptr));
      if (!done) PyErr_WriteUnraisable(t.handle);
    } else {
      PyErr_WriteUnraisable(t.make_record != nullptr ? t.make_record : Py_None);
    }
    if (outer.is_set()) outer.restore();
  }

  const Target& lookup(std::string_view target) {
    for (const auto& t : targets_) {
      if (t->target == target) return *t;
    }
    auto t = std::make_unique<Target>();
    t->target = std::string(target);
    PendingError outer;
    outer.fetch();
    if (!resolve(*t)) {
      // A target whose logger cannot be reached stays silent.
      PyErr_WriteUnraisable(get_logger_);
      for (bool& on : t->enabled) on = false;
    }
    if (outer.is_set()) outer.restore();
    targets_.push_back(std::move(t));
    return *targets_.back();
  }

  bool resolve(Target& t) {
    std::string dotted;
    for (std::size_t i = 0; i < t.target.size(); ++i) {
      if (t.target.compare(i, 2, "::") == 0) {
        dotted += '.';
        ++i;
      } else {
        dotted += t.target[i];
      }
    }
    t.name = message_str(dotted);
    t.pathname = message_str(t.target);
    if (t.name == nullptr || t.pathname == nullptr) return false;
    if (get_logger_ == nullptr && !import_logging()) return false;
    PyRef logger(PyObject_CallFunctionObjArgs(get_logger_, t.name, nullptr));
    if (!logger) return false;
    t.make_record = PyObject_GetAttrString(logger.get(), "makeRecord");
    t.handle = PyObject_GetAttrString(logger.get(), "handle");
    PyRef is_enabled_for(PyObject_GetAttrString(logger.get(), "isEnabledFor"));
    if (t.make_record == nullptr || t.handle == nullptr || !is_enabled_for) return false;
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug}) {
      PyRef py_level(PyLong_FromLong(python_level(level)));
      if (!py_level) return false;
      PyRef answer(PyObject_CallFunctionObjArgs(is_enabled_for.get(), py_level.get(), nullptr));
      if (!answer) return false;
      const int truth = PyObject_IsTrue(answer.get());
      if (truth < 0) return false;
      t.enabled[static_cast<int>(level) - 1] = truth == 1;
    }
    return true;
  }

  // `logging` is imported at the first target's first record rather than
  // with the module: most runs log nothing, and the import costs about as
  // much as a small command's whole work.
  bool import_logging() {
    PyRef logging(PyImport_ImportModule("logging"));
    if (!logging) return false;
    get_logger_ = PyObject_GetAttrString(logging.get(), "getLogger");
    return get_logger_ != nullptr;
  }

  PyObject* get_logger_ = nullptr;  // logging.getLogger, kept for the process's life
  // Few targets exist; a linear scan over stable entries is enough.
  std::vector<std::unique_ptr<Target>> targets_;
};

}  // namespace

bool install_log_bridge() {
  // Lives as long as the process: the library may log until the very end.
  static LogBridge* bridge = new LogBridge();
  brindle::log::set_backend(bridge);
  return true;
}

}  // namespace tarnwell
