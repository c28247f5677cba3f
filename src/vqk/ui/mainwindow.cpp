// vqk.ui.mainwindow: the application's main window, the console base's tabbed
// window with the query tab and the HSS tab in front of its console tabs.
// Loading the module makes the console application build this window.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

struct State {
    py::module_ m;
    py::object cls;  // VQKMainWindow
};

// Console menu actions that need a kernel of their own process to connect to:
// consoles on the same kernel or an existing one, and the interrupt signal.
const char* const kHiddenActions[] = {"slave_kernel_tab_act", "existing_kernel_tab_act",
                                      "interrupt_kernel_action"};

py::object sample_project(const py::module_& m) {
    return m.attr("Path")(m.attr("__file__")).attr("parent").attr("parent").attr("joinpath")(
        "data", "clay.json");
}

// `pane` in a frameless scroll area that gives it the room there is and
// scrolls where a window is smaller than the pane's least size.
py::object scrolled(const py::module_& m, py::handle pane) {
    py::object widgets = m.attr("QtWidgets");
    py::object area = widgets.attr("QScrollArea")();
    area.attr("setWidgetResizable")(true);
    area.attr("setFrameShape")(widgets.attr("QFrame").attr("Shape").attr("NoFrame"));
    area.attr("setWidget")(pane);
    return area;
}

void build(py::module_& m) {
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");
    m.attr("qtconsoleapp") = py::module_::import("qtconsole.qtconsoleapp");
    m.attr("MainWindow") = py::module_::import("qtconsole.mainwindow").attr("MainWindow");
    m.attr("Model") = py::module_::import("vqk.models").attr("Model");
    m.attr("LookupPane") = py::module_::import("vqk.ui.tabs.lookuppane").attr("LookupPane");
    m.attr("StiffPane") = py::module_::import("vqk.ui.tabs.stiffpane").attr("StiffPane");
    m.attr("SAMPLE_PROJECT") = sample_project(m).attr("as_posix")();

    auto st = std::make_shared<State>();
    st->m = m;
    ClassBuilder b(m, "VQKMainWindow", py::make_tuple(m.attr("MainWindow")));
    b.doc("Main window: the query tab, the HSS tab and the console tabs.");
    // The application model of the windows made next; None: the sample project.
    b.attr("model", py::none());

    b.method("__init__", nullptr, Sig().arg("self").arg("app").varargs().varkw(),
             [st](const Args& a) -> py::object {
                 py::handle self = a[0];
                 const py::module_& m = st->m;
                 py::object init = super_attr(st->cls, self, "__init__");
                 call_unpacked(init, py::make_tuple(a[1]) + a.varargs(), a.kwargs());

                 py::object model = self.attr("model");
                 if (model.is_none()) model = m.attr("Model").attr("load")(m.attr("SAMPLE_PROJECT"));
                 self.attr("model") = model;

                 // Taken out first: replacing a central widget deletes it.
                 py::object consoles = self.attr("takeCentralWidget")();
                 py::object lookup = m.attr("LookupPane")(model);
                 py::object stiff = m.attr("StiffPane")(model);
                 self.attr("_lookupPane") = lookup;
                 self.attr("_stiffPane") = stiff;
                 py::object tabs = m.attr("QtWidgets").attr("QTabWidget")();
                 tabs.attr("setDocumentMode")(true);
                 tabs.attr("addTab")(scrolled(m, lookup), self.attr("tr")("Query"));
                 tabs.attr("addTab")(scrolled(m, stiff), self.attr("tr")("HSS"));
                 tabs.attr("addTab")(consoles, self.attr("tr")("Console"));
                 self.attr("setCentralWidget")(tabs);
                 return py::none();
             });

    b.method("lookupPane", "The query tab.", Sig().arg("self"),
             [](const Args& a) -> py::object { return a[0].attr("_lookupPane"); });
    b.method("stiffPane", "The HSS tab.", Sig().arg("self"),
             [](const Args& a) -> py::object { return a[0].attr("_stiffPane"); });

    b.method("init_menu_bar", nullptr, Sig().arg("self"), [st](const Args& a) -> py::object {
        py::handle self = a[0];
        super_attr(st->cls, self, "init_menu_bar")();
        for (const char* name : kHiddenActions)
            if (py::hasattr(self, name)) self.attr(name).attr("setVisible")(false);
        return py::none();
    });

    st->cls = b.build();
    // The console application builds its window from this module global.
    m.attr("qtconsoleapp").attr("MainWindow") = st->cls;
}

}  // namespace

PYBIND11_MODULE(mainwindow, m) { build(m); }
