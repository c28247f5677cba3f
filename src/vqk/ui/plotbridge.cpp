// vqk.ui.plotbridge: a matplotlib backend on the Qt Agg one whose figure
// manager puts every shown figure as a tab into the query tab's figure window,
// or, without the application's main window, into the figure's own window.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

const char* const kMainWindow = "VQKMainWindow";

// from .mainwindow import VQKMainWindow, with the interpreter's texts.
py::object import_main_window(const py::module_& m) {
    std::string name = module_name(m);
    std::string package = name.substr(0, name.rfind('.'));
    py::dict globals;
    globals["__name__"] = py::str(name);
    globals["__package__"] = py::str(package);
    PyObject* mod = PyImport_ImportModuleLevel("mainwindow", globals.ptr(), nullptr,
                                               py::make_tuple(kMainWindow).ptr(), 1);
    if (!mod) throw py::error_already_set();
    py::object module = py::reinterpret_steal<py::object>(mod);
    if (py::hasattr(module, kMainWindow)) return module.attr(kMainWindow);
    py::object file = py::getattr(module, "__file__", py::none());
    std::string where = file.is_none() ? "unknown location" : std::string(py::str(file));
    std::string modname =
        py::str(py::getattr(module, "__name__", py::str(package + ".mainwindow")));
    py::object error = py::module_::import("builtins")
                           .attr("ImportError")("cannot import name '" + std::string(kMainWindow) +
                                                    "' from '" + modname + "' (" + where + ")",
                                                py::arg("name") = modname, py::arg("path") = file);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// CustomFigureManagerQT.show: the figure as a tab of the query tab's page frame, else in a window
// of its own.
py::object show_figure(const py::module_& m, const Args& a) {
    py::handle self = a[0];
    py::object base_show = m.attr("FigureManagerQT").attr("show");
    try {
        py::object window = m.attr("getVqkMainWindow")();
        if (window.is_none()) {
            base_show(self);
        } else {
            py::object pane = window.attr("lookupPane")();
            pane.attr("pageFrame")
                .attr("pageStack")
                .attr("addFigureTab")(self.attr("window"), self.attr("canvas"));
            pane.attr("pageFrame").attr("show")();
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        base_show(self);
    }
    return py::none();
}

void build(py::module_& m) {
    py::object qtagg = py::module_::import("matplotlib.backends.backend_qtagg");
    m.attr("FigureCanvasQTAgg") = qtagg.attr("FigureCanvasQTAgg");
    m.attr("FigureManagerQT") = qtagg.attr("FigureManagerQT");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");

    def(m, "getVqkMainWindow", "Return the main window for the application.", Sig(),
        [m](const Args&) -> py::object {
            py::object cls = import_main_window(m);
            py::object widgets = m.attr("QtWidgets").attr("QApplication").attr("topLevelWidgets")();
            for (py::handle w : widgets)
                if (PyObject_IsInstance(w.ptr(), cls.ptr()) == 1)
                    return py::reinterpret_borrow<py::object>(w);
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        });

    ClassBuilder manager(m, "CustomFigureManagerQT", py::make_tuple(m.attr("FigureManagerQT")));
    manager.doc(
        "Custom figure manager for the qt backend that adds a window for displaying matplotlib "
        "figures.");
    manager.method("show", nullptr, Sig().arg("self"),
                   [m](const Args& a) -> py::object { return show_figure(m, a); });
    // pyplot.show runs this after showing the figures. Inside a running event
    // loop (the application's, when the console shows them) there is nothing
    // to start: a second loop would only make Qt complain.
    manager.classmethod(
        "start_main_loop", nullptr, Sig().arg("cls"), [m](const Args&) -> py::object {
            py::object app = m.attr("QtWidgets").attr("QApplication").attr("instance")();
            if (!app.is_none() && app.attr("thread")().attr("loopLevel")().cast<int>() > 0)
                return py::none();
            m.attr("FigureManagerQT").attr("start_main_loop")();
            return py::none();
        });
    py::object manager_class = manager.build();

    ClassBuilder canvas(m, "CustomFigureCanvasQTAgg", py::make_tuple(m.attr("FigureCanvasQTAgg")));
    canvas.attr("manager_class", manager_class);
    m.attr("FigureCanvas") = canvas.build();
}

}  // namespace

PYBIND11_MODULE(plotbridge, m) { build(m); }
