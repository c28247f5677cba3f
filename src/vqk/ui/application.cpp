// vqk.ui.application: the console application with its in-process kernel,
// translations and splash screen, which greets every console and wires the
// first one to the query tab and its figure window.
#include <vqkrt/runtime.hpp>

#include <algorithm>

namespace py = pybind11;
using namespace vqkrt;

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 600;

// State that the class's method closures hold through a shared pointer, so it lives as long as
// they do. `cls` is empty until the end of build(), because the methods are registered before the
// class they belong to exists.
struct State {
    py::module_ m;
    py::object cls;  // VQKApplication
};

// Starts from the stored class instead of the type of `self`, so an override can reach the base
// method it replaces without calling itself again, also when `self` is of a subclass.
py::object base_attr(const State& s, py::handle self, const char* name) {
    return super_attr(s.cls, self, name);
}

// The folder of this module, and a path under it as text with "/".
py::object here(const py::module_& m) { return m.attr("Path")(m.attr("__file__")).attr("parent"); }

py::object posix(py::handle folder, const char* a, const char* b = nullptr) {
    py::object path = folder.attr("joinpath")(a);
    if (b) path = path.attr("joinpath")(b);
    return path.attr("as_posix")();
}

// Qt's translations folder: QLibraryInfo.path where the binding has it, else
// the older location.
py::object qt_translations(const py::module_& m) {
    py::object info = m.attr("QtCore").attr("QLibraryInfo");
    py::object where = info.attr("LibraryPath").attr("TranslationsPath");
    if (py::hasattr(info, "path")) return info.attr("path")(where);
    return info.attr("location")(where);
}

void init_qt_app(const State& s, py::handle self) {
    const py::module_& m = s.m;
    // The in-process kernel starts after this; its debugger warns otherwise.
    m.attr("os").attr("environ").attr("setdefault")("PYDEVD_DISABLE_FILE_VALIDATION", "1");
    // The base call sets self.app, which is read next and becomes the parent of the translators.
    base_attr(s, self, "init_qt_app")();
    py::object app = self.attr("app");
    py::object core = m.attr("QtCore");
    std::pair<const char*, py::object> catalogues[] = {
        {"qtbase", qt_translations(m)},
        {"vqk", posix(here(m).attr("parent"), "locales")},
    };
    // Qt searches the translator installed last first, so for a text found in both catalogues the
    // "vqk" one wins over "qtbase".
    for (auto& [name, directory] : catalogues) {
        // installTranslator takes no ownership; the application as parent keeps the translator
        // alive once this local handle is gone.
        py::object translator = core.attr("QTranslator")(app);
        py::object locale = core.attr("QLocale")(m.attr("config").attr("language"));
        // With the prefix "_" a German locale looks for a name such as qtbase_de. A catalogue that
        // does not load is skipped, and its texts stay in the source language.
        if (py::bool_(translator.attr("load")(locale, name, py::arg("prefix") = "_",
                                              py::arg("directory") = directory)))
            app.attr("installTranslator")(translator);
    }
}

void init_qt_elements(const State& s, py::handle self) {
    const py::module_& m = s.m;
    // Must come first: the base creates the widget and the window used below.
    base_attr(s, self, "init_qt_elements")();
    py::object widget = self.attr("widget");
    py::object window = self.attr("window");
    // The base makes the first console itself, not through the new_frontend factories, so it is
    // greeted here.
    self.attr("init_context_variables")(widget);
    py::object pane = window.attr("lookupPane")();
    // The loop between pane and console: code and variables the pane emits go to this first
    // console, and each finished execution redraws the pane's page. Consoles opened later are not
    // connected here.
    pane.attr("codeAwaited").attr("connect")(widget.attr("execute"));
    pane.attr("contextAwaited").attr("connect")(widget.attr("push"));
    widget.attr("executed").attr("connect")(pane.attr("pageFrame").attr("draw"));
    // Only the name goes through tr(); the version is appended afterwards, so the translation key
    // stays the same from release to release.
    window.attr("setWindowTitle")(window.attr("tr")("Velquist") + py::str(" ") +
                                  format_value(m.attr("__version__")));
    window.attr("setWindowIcon")(
        m.attr("QtGui").attr("QIcon")(posix(here(m), "icons", "logo.ico")));
    window.attr("resize")(m.attr("QtCore").attr("QSize")(kWidth, kHeight));
}

// `wanted`, or less where the picture scaled to it would not fit the primary
// screen's available area; the height follows the picture's aspect.
long splash_width(const py::module_& m, py::handle pixmap, long wanted) {
    py::object screen = m.attr("QtGui").attr("QGuiApplication").attr("primaryScreen")();
    if (screen.is_none()) return wanted;
    py::object area = screen.attr("availableGeometry")();
    long width = std::min(wanted, area.attr("width")().cast<long>());
    long pw = pixmap.attr("width")().cast<long>(), ph = pixmap.attr("height")().cast<long>();
    // The width at which the scaled height just fills the available height. For a 1600x900
    // picture, 1333 wanted and an area of 1366x728, 728 * 1600 / 900 gives 1294, which replaces
    // 1333. Multiplying first matters: 1600 / 900 alone would truncate to 1. A picture that failed
    // to load has size 0 and skips the division.
    if (pw > 0 && ph > 0) width = std::min(width, area.attr("height")().cast<long>() * pw / ph);
    return std::max(width, 0L);
}

void launch(const State& s, py::handle cls, py::handle argv, py::dict kwargs) {
    const py::module_& m = s.m;
    py::object app = call_unpacked(cls.attr("instance"), kwargs);
    app.attr("initialize")(argv);
    py::object core = m.attr("QtCore");
    py::object pixmap = m.attr("QtGui").attr("QPixmap")(posix(here(m), "images", "splash.png"));
    long width = splash_width(m, pixmap, app.attr("window").attr("width")().cast<long>() * 4 / 3);
    pixmap = pixmap.attr("scaledToWidth")(
        width, core.attr("Qt").attr("TransformationMode").attr("SmoothTransformation"));
    py::object splash = m.attr("SplashScreen")(
        pixmap, core.attr("Qt").attr("WindowType").attr("WindowStaysOnTopHint"));
    // Any arguments of the signal are ignored; the window is read on arrival.
    py::object show = make_function(module_name(m), "VQKApplication.launch_instance.<locals>.show",
                                    nullptr, Sig().varargs(), [app](const Args&) -> py::object {
                                        app.attr("window").attr("show")();
                                        return py::none();
                                    });
    splash.attr("finished").attr("connect")(show);
    splash.attr("show")();
    // At the exit, the native work of other threads stops before the
    // libraries the application set up tear down (their atexit handlers).
    stop_first_at_exit();
    // However the application ends (a KeyboardInterrupt out of its event
    // loop), native work still running on other threads (a prediction's
    // worker) stops now, before the libraries tear down what it may touch.
    struct StopOnEnd {
        ~StopOnEnd() {
            try {
                stop_other_threads();
            } catch (const std::exception&) {
            }
        }
    } stop_on_end;
    app.attr("start")();
}

// A factory of the console base whose new console is greeted.
void frontend(ClassBuilder& b, const std::shared_ptr<State>& st, const char* name,
              const char* arg) {
    Sig sig = Sig().arg("self");
    if (arg) sig.arg(arg);
    // The closure keeps `name` and `arg` as bare pointers, so callers must pass strings that
    // outlive the class, such as literals.
    b.method(name, nullptr, sig, [st, name, arg](const Args& a) -> py::object {
        py::object base = base_attr(*st, a[0], name);
        py::object widget = arg ? base(a.get(arg)) : base();
        // Called through the instance, so a subclass that overrides the greeting is respected here
        // too.
        a[0].attr("init_context_variables")(widget);
        return widget;
    });
}

// Publishes the imports as module attributes, which the functions above look up at each call, then
// builds the class. The imports come first because the base class and the class attributes are
// read from them.
void build(py::module_& m) {
    m.attr("os") = py::module_::import("os");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("NoStart") = py::module_::import("jupyter_core.application").attr("NoStart");
    py::module_ inprocess = py::module_::import("qtconsole.inprocess");
    m.attr("QtInProcessKernelClient") = inprocess.attr("QtInProcessKernelClient");
    m.attr("QtInProcessKernelManager") = inprocess.attr("QtInProcessKernelManager");
    m.attr("JupyterQtConsoleApp") =
        py::module_::import("qtconsole.qtconsoleapp").attr("JupyterQtConsoleApp");
    m.attr("QtCore") = py::module_::import("qtpy.QtCore");
    m.attr("QtGui") = py::module_::import("qtpy.QtGui");
    m.attr("__version__") = py::module_::import("vqk.version").attr("__version__");
    m.attr("config") = py::module_::import("vqk.config").attr("config");
    m.attr("VQKMainWindow") = py::module_::import("vqk.ui.mainwindow").attr("VQKMainWindow");
    py::module_ widgets = py::module_::import("vqk.ui.widgets");
    m.attr("ConsolePane") = widgets.attr("ConsolePane");
    m.attr("SplashScreen") = widgets.attr("SplashScreen");

    auto st = std::make_shared<State>();
    st->m = m;
    ClassBuilder b(m, "VQKApplication", py::make_tuple(m.attr("JupyterQtConsoleApp")));
    b.doc("Jupyter Qt Console Application with pre-defined contexts");
    b.attr("kernel_manager_class", m.attr("QtInProcessKernelManager"));
    b.attr("kernel_client_class", m.attr("QtInProcessKernelClient"));
    b.attr("widget_factory", m.attr("ConsolePane"));
    b.field("widget", m.attr("ConsolePane"));
    b.field("window", m.attr("VQKMainWindow"));

    b.method("init_context_variables", "Initialize the context variables for the widget.",
             Sig().arg("self").arg("widget"), [](const Args& a) -> py::object {
                 // Runs as ordinary code in the console, so the greeting appears as the output of
                 // its kernel.
                 a.get("widget").attr("execute")("print(\"Welcome to Velquist!\")");
                 return py::none();
             });
    frontend(b, st, "new_frontend_master", nullptr);
    frontend(b, st, "new_frontend_connection", "connection_file");
    frontend(b, st, "new_frontend_slave", "current_widget");

    b.method("init_qt_app", nullptr, Sig().arg("self"), [st](const Args& a) -> py::object {
        init_qt_app(*st, a[0]);
        return py::none();
    });

    b.classmethod("launch_instance",
                  "Launch an instance of a Jupyter Application and close the splash screen after "
                  "initialization.",
                  Sig().arg("cls").arg("argv", py::none()).varkw(),
                  [st](const Args& a) -> py::object {
                      // Checked outside the try block: a wrong argv type reaches the caller before
                      // an application instance is created.
                      require_exact_or_none(a.get("argv"), list_type(), "argv");
                      try {
                          launch(*st, a[0], a.get("argv"), a.kwargs());
                      } catch (py::error_already_set& e) {
                          // NoStart is Jupyter's signal that the application should not start, so
                          // it counts as a normal return; other Python errors go on to the caller.
                          if (!e.matches(st->m.attr("NoStart"))) throw;
                      }
                      return py::none();
                  });

    b.method("init_qt_elements", nullptr, Sig().arg("self"), [st](const Args& a) -> py::object {
        init_qt_elements(*st, a[0]);
        return py::none();
    });

    // Completes the state: base_attr() needs this class, so the overrides can run only from here
    // on.
    st->cls = b.build();
}

}  // namespace

PYBIND11_MODULE(application, m) { build(m); }
