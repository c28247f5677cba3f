// vqk.launcher: the command `vqk [PROJECT]` (also `python -m vqk`): opens the
// project, or the sample project, and runs the application on it.
#include <vqkrt/runtime.hpp>

#include <memory>

namespace py = pybind11;
using namespace vqkrt;

namespace {

const char* const kBackend = "module://vqk.ui.plotbridge";

struct State {
    py::module_ m;
    bool reporting = false;  // a report's message box is open
};

// Prints the traceback on stderr; in the GUI thread of a running application
// also shows it in a message box over the main window, one box at a time.
void report(State& s, py::handle type, py::handle value, py::handle tb) {
    py::object traceback = s.m.attr("traceback");
    traceback.attr("print_exception")(type, value, tb);
    py::object threading = s.m.attr("threading");
    py::object widgets = py::module_::import("qtpy.QtWidgets");
    if (s.reporting || widgets.attr("QApplication").attr("instance")().is_none() ||
        !threading.attr("current_thread")().is(threading.attr("main_thread")()))
        return;
    py::object window = py::module_::import("vqk.ui.plotbridge").attr("getVqkMainWindow")();
    py::object empty = py::str("");
    py::object text = empty.attr("join")(traceback.attr("format_exception_only")(type, value));
    py::object details = empty.attr("join")(traceback.attr("format_exception")(type, value, tb));
    py::object box_class = widgets.attr("QMessageBox");
    py::object title = window.is_none() ? py::str("Velquist") : window.attr("windowTitle")();
    py::object box = box_class(box_class.attr("Icon").attr("Critical"), title, text.attr("strip")(),
                               box_class.attr("StandardButton").attr("Ok"), window);
    box.attr("setDetailedText")(details);
    s.reporting = true;
    try {
        box.attr("exec")();
    } catch (...) {
        s.reporting = false;
        throw;
    }
    s.reporting = false;
}

// Reads the configured language before the application does, so that a
// warning about it (an unknown VQK_LANGUAGE) is the command's own line rather
// than a warning of whatever library code first asks for it.
void settle_language(const py::module_& m) {
    py::object catcher =
        py::module_::import("warnings").attr("catch_warnings")(py::arg("record") = true);
    py::list caught = catcher.attr("__enter__")();
    try {
        py::getattr(py::module_::import("vqk.config").attr("config"), "language");
    } catch (...) {
        catcher.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    catcher.attr("__exit__")(py::none(), py::none(), py::none());
    for (py::handle warning : caught)
        py::print(py::str("vqk: warning: {}").format(warning.attr("message")),
                  py::arg("file") = m.attr("sys").attr("stderr"));
}

int run(State& s, py::handle argv) {
    const py::module_& m = s.m;
    py::object parser =
        m.attr("argparse")
            .attr("ArgumentParser")(
                py::arg("prog") = "vqk",
                py::arg("description") =
                    "Velquist: estimates unmeasured soil parameters from a database of measured ones.");
    parser.attr("add_argument")(
        "project", py::arg("nargs") = "?", py::arg("metavar") = "PROJECT",
        py::arg("help") =
            "project file (.json, .yaml, .yml or .toml); default: the sample project");
    py::object project = parser.attr("parse_args")(argv).attr("project");

    // The models and their libraries (numpy, scipy, pandas, sympy) before the
    // Qt binding: once loaded, PySide6 reads the source of every module
    // imported after it, which costs the start-up a second or more.
    py::object model_class = py::module_::import("vqk.models").attr("Model");

    // The binding and the plotting backend, before anything imports pyplot.
    m.attr("os").attr("environ")["QT_API"] = "pyside6";
    py::module_::import("qtpy");
    py::module_::import("matplotlib").attr("use")(kBackend);
    // The figure window asks for a font most systems lack; matplotlib falls
    // back to its own and would say so on every text it draws.
    py::object logging = py::module_::import("logging");
    logging.attr("getLogger")("matplotlib.font_manager").attr("setLevel")(logging.attr("ERROR"));

    py::object model = py::none();
    if (!project.is_none()) {
        try {
            model = py::module_::import("vqk.models").attr("Model").attr("load")(project);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
            py::print(e.value(), py::arg("file") = m.attr("sys").attr("stderr"));
            return 2;
        }
    }
    m.attr("sys").attr("excepthook") = m.attr("excepthook");
    settle_language(m);
    py::module_::import("vqk.ui.mainwindow").attr("VQKMainWindow").attr("model") = model;
    py::module_::import("vqk.ui.application")
        .attr("VQKApplication")
        .attr("launch_instance")(py::list());
    return 0;
}

void build(py::module_& m) {
    m.attr("argparse") = py::module_::import("argparse");
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    m.attr("threading") = py::module_::import("threading");
    m.attr("traceback") = py::module_::import("traceback");

    auto st = std::make_shared<State>();
    st->m = m;
    def(m, "excepthook",
        "Report an unhandled exception: its traceback on stderr and, in the application, in a "
        "message box; the application goes on.",
        Sig().arg("type").arg("value").arg("traceback"), [st](const Args& a) -> py::object {
            report(*st, a.get("type"), a.get("value"), a.get("traceback"));
            return py::none();
        });
    def(m, "main",
        "Run the application on the project file given (default: the command line's), or on the "
        "sample project. Returns the exit status: 2 for a project that cannot be opened.",
        Sig().arg("argv", py::none()), [st](const Args& a) -> py::object {
            // A new list: the caller's, or sys.argv's, stays as it is.
            py::object given =
                a.get("argv").is_none() ? st->m.attr("sys").attr("argv") : a.get("argv");
            py::list argv = new_list(given);
            if (a.get("argv").is_none() && py::len(argv)) argv.attr("pop")(0);
            return py::int_(run(*st, argv));
        });
}

}  // namespace

PYBIND11_MODULE(launcher, m) { build(m); }
