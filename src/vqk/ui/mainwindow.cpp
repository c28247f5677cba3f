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

// How long a console's output thread may take to end its pending task.
constexpr double kStopSeconds = 5.0;
constexpr int kIconSize = 64;
const char* const kQuitKeys = "Ctrl+Q";

// Menu actions that an in-process kernel cannot honour: a new kernel, consoles
// on the same kernel or an existing one, interrupting and restarting it.
const char* const kHiddenActions[] = {"new_kernel_tab_act",      "slave_kernel_tab_act",
                                      "existing_kernel_tab_act", "interrupt_kernel_action",
                                      "restart_kernel_action",   "confirm_restart_kernel_action"};

// Menu actions and submenus that act on the current console or the console
// tabs: enabled only while the Console tab is the current tab.
const char* const kConsoleActions[] = {
    "close_action",          "export_action",     "print_action",       "undo_action",
    "redo_action",           "cut_action",        "copy_action",        "copy_raw_action",
    "paste_action",          "select_all_action", "increase_font_size", "decrease_font_size",
    "reset_font_size",       "clear_action",      "prev_tab_act",       "next_tab_act",
    "rename_current_tab_act"};
const char* const kConsoleMenus[] = {"completion_menu", "pager_menu", "syntax_style_menu"};

// Stops a console: its kernel's output thread (its pending task first, which
// the thread's own stop leaves pending), the kernel, then the client's channels.
void stop_console(const py::module_& m, py::handle console) {
    py::object manager = py::getattr(console, "kernel_manager", py::none());
    py::object kernel = manager.is_none() ? py::none() : py::getattr(manager, "kernel", py::none());
    if (!kernel.is_none()) {
        py::object iopub = py::getattr(kernel, "iopub_thread", py::none());
        py::object task =
            iopub.is_none() ? py::none() : py::getattr(iopub, "_event_pipe_gc_task", py::none());
        if (!task.is_none() && py::bool_(iopub.attr("thread").attr("is_alive")())) {
            py::object done = m.attr("threading").attr("Event")();
            std::string mod = module_name(m);
            py::object finished = make_function(mod, "stop_console.finished", nullptr,
                                                Sig().arg("task"), [done](const Args&) {
                                                    done.attr("set")();
                                                    return py::object(py::none());
                                                });
            py::object cancel = make_function(mod, "stop_console.cancel", nullptr, Sig(),
                                              [task, finished](const Args&) {
                                                  task.attr("add_done_callback")(finished);
                                                  task.attr("cancel")();
                                                  return py::object(py::none());
                                              });
            iopub.attr("io_loop").attr("add_callback")(cancel);
            done.attr("wait")(kStopSeconds);
        }
        manager.attr("shutdown_kernel")();
    }
    py::object client = py::getattr(console, "kernel_client", py::none());
    if (!client.is_none()) client.attr("stop_channels")();
}

py::object sample_project(const py::module_& m) {
    return m.attr("Path")(m.attr("__file__"))
        .attr("parent")
        .attr("parent")
        .attr("joinpath")("data", "clay.json");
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

// VQKMainWindow.__init__: the model (else the sample project) and the three tabs.
py::object init(const State& st, const Args& a) {
    py::handle self = a[0];
    const py::module_& m = st.m;
    py::object base_init = super_attr(st.cls, self, "__init__");
    call_unpacked(base_init, py::make_tuple(a.get("app")) + a.varargs(), a.kwargs());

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
}

// VQKMainWindow.init_menu_bar: the base's menus less what an in-process kernel cannot honour, and
// Ctrl+Q on Quit.
py::object init_menu_bar(const State& st, const Args& a) {
    py::handle self = a[0];
    super_attr(st.cls, self, "init_menu_bar")();
    for (const char* name : kHiddenActions)
        if (py::hasattr(self, name)) self.attr(name).attr("setVisible")(false);
    if (py::hasattr(self, "kernel_menu"))
        self.attr("kernel_menu").attr("menuAction")().attr("setVisible")(false);
    // Ctrl+Q quits wherever the platform's standard binding for Quit lacks it
    // (some have none at all).
    if (py::hasattr(self, "quit_action")) {
        py::object keys = st.m.attr("QtGui").attr("QKeySequence");
        py::list bindings = keys.attr("keyBindings")(keys.attr("StandardKey").attr("Quit"));
        py::object ctrl_q = keys(kQuitKeys);
        if (!bindings.contains(ctrl_q)) bindings.append(ctrl_q);
        self.attr("quit_action").attr("setShortcuts")(bindings);
    }
    self.attr("centralWidget")()
        .attr("currentChanged")
        .attr("connect")(self.attr("updateConsoleActions"));
    self.attr("updateConsoleActions")();
    return py::none();
}

// VQKMainWindow.closeEvent: the quit question while consoles are open, then every console stopped.
py::object close_event(const State& st, const Args& a) {
    py::handle self = a[0], event = a.get("event");
    const py::module_& m = st.m;
    py::object tabs = self.attr("tab_widget");
    if (py::bool_(self.attr("confirm_exit")) && tabs.attr("count")().cast<int>() > 0) {
        py::object box_class = m.attr("QtWidgets").attr("QMessageBox");
        py::object buttons = box_class.attr("StandardButton");
        py::object quit = buttons.attr("Yes"), cancel = buttons.attr("Cancel");
        py::object box =
            box_class(box_class.attr("Icon").attr("Question"), self.attr("windowTitle")(),
                      self.attr("tr")("Quit Velquist?"), quit | cancel, self);
        box.attr("button")(quit).attr("setText")(self.attr("tr")("&Quit"));
        box.attr("setDefaultButton")(quit);
        box.attr("setEscapeButton")(cancel);
        box.attr("setIconPixmap")(self.attr("windowIcon")().attr("pixmap")(
            m.attr("QtCore").attr("QSize")(kIconSize, kIconSize)));
        if (!box.attr("exec")().equal(quit)) {
            event.attr("ignore")();
            return py::none();
        }
    }
    while (tabs.attr("count")().cast<int>() > 0) {
        py::object console = tabs.attr("widget")(0);
        tabs.attr("removeTab")(0);
        stop_console(m, console);
    }
    event.attr("accept")();
    return py::none();
}

void build(py::module_& m) {
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("threading") = py::module_::import("threading");
    m.attr("QtCore") = py::module_::import("qtpy.QtCore");
    m.attr("QtGui") = py::module_::import("qtpy.QtGui");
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
             [st](const Args& a) -> py::object { return init(*st, a); });

    b.method("lookupPane", "The query tab.", Sig().arg("self"),
             [](const Args& a) -> py::object { return a[0].attr("_lookupPane"); });
    b.method("stiffPane", "The HSS tab.", Sig().arg("self"),
             [](const Args& a) -> py::object { return a[0].attr("_stiffPane"); });

    b.method("init_menu_bar", nullptr, Sig().arg("self"),
             [st](const Args& a) -> py::object { return init_menu_bar(*st, a); });

    b.method("updateConsoleActions",
             "Enable the menu actions that act on the console only while the Console tab is the "
             "current tab.",
             Sig().arg("self"), [](const Args& a) -> py::object {
                 py::handle self = a[0];
                 bool on = self.attr("centralWidget")().attr("currentWidget")().is(
                     self.attr("tab_widget"));
                 for (const char* name : kConsoleActions)
                     if (py::hasattr(self, name)) self.attr(name).attr("setEnabled")(on);
                 for (const char* name : kConsoleMenus)
                     if (py::hasattr(self, name))
                         self.attr(name).attr("menuAction")().attr("setEnabled")(on);
                 return py::none();
             });

    // The last console is the application's: closing it quits.
    b.method("close_tab", nullptr, Sig().arg("self").arg("current_tab"),
             [st](const Args& a) -> py::object {
                 py::handle self = a[0];
                 py::object tabs = self.attr("tab_widget");
                 py::object widget = PyLong_Check(a.get("current_tab").ptr())
                                         ? tabs.attr("widget")(a.get("current_tab"))
                                         : py::reinterpret_borrow<py::object>(a.get("current_tab"));
                 if (widget.is_none() || tabs.attr("indexOf")(widget).cast<int>() < 0)
                     return py::none();
                 if (tabs.attr("count")().cast<int>() <= 1) {
                     self.attr("close")();
                     return py::none();
                 }
                 super_attr(st->cls, self, "close_tab")(a.get("current_tab"));
                 return py::none();
             });

    b.method("closeEvent", nullptr, Sig().arg("self").arg("event"),
             [st](const Args& a) -> py::object { return close_event(*st, a); });

    st->cls = b.build();
    // The console application builds its window from this module global.
    m.attr("qtconsoleapp").attr("MainWindow") = st->cls;
}

}  // namespace

PYBIND11_MODULE(mainwindow, m) { build(m); }
