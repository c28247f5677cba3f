// vqk.ui.widgets.pageframe: the window that shows figures and tables as
// closable tabs of its page stack.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// Importing the module sets matplotlib's font families for the whole process, makes a Chinese font
// known to it where one can be found, and then builds a main window around a tab stack. The window
// keeps no list of its pages: closing, redrawing and clearing go through the stack's two
// registries, keyed by tab text. A tab's close button leads to closeTab, which drops one page,
// while a close request for the window asks first and may empty everything. Both registries and
// the visible tabs have to change together.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Shared by the method lambdas. They look up module names through m at each call, so a name
// replaced in the module later takes effect.
struct State {
    py::module_ m;
    py::object cls;  // PageFrame
};

// The figure font: the one asked for, then CJK fonts a system is likely to
// have, so Chinese texts draw wherever one is installed, then matplotlib's own.
const char* const kFontFamilies[] = {"MicroSoft YaHei",  "WenQuanYi Micro Hei",
                                     "Noto Sans CJK SC", "Source Han Sans SC",
                                     "SimHei",           "DejaVu Sans"};
// Has to follow the array: counting the last entry too would make add_cjk_fonts return at once,
// since matplotlib ships DejaVu Sans and so knows it.
constexpr size_t kCjkFamilies = 5;  // the first five

// matplotlib knows the fonts of its font cache, made once: a CJK font
// installed after it was made is unknown to it. Unless it knows one of the
// CJK families, the font files fontconfig lists for Chinese are added.
void add_cjk_fonts() {
    py::object manager = py::module_::import("matplotlib.font_manager").attr("fontManager");
    py::set known;
    for (py::handle font : manager.attr("ttflist")) known.add(font.attr("name"));
    for (size_t i = 0; i < kCjkFamilies; ++i)
        if (known.contains(py::str(kFontFamilies[i]))) return;
    py::object fc_list = py::module_::import("shutil").attr("which")("fc-list");
    if (fc_list.is_none()) return;
    py::object subprocess = py::module_::import("subprocess");
    py::object listed;
    try {
        // The program is started without a shell, and fc-list itself turns the backslash and n
        // into a line break, giving one path per line.
        listed = subprocess.attr("run")(py::make_tuple(fc_list, "--format=%{file}\\n", ":lang=zh"),
                                        py::arg("capture_output") = true, py::arg("text") = true,
                                        py::arg("timeout") = 30);
    } catch (py::error_already_set& e) {
        // OSError covers a program that cannot be started, SubprocessError the 30 second timeout.
        // A failing exit status raises nothing here, so the return code is tested separately.
        if (e.matches(PyExc_OSError) || e.matches(subprocess.attr("SubprocessError"))) return;
        throw;
    }
    if (listed.attr("returncode").cast<int>() != 0) return;
    py::set added;
    for (py::handle line : listed.attr("stdout").attr("splitlines")()) {
        py::object path = line.attr("strip")();
        // A font collection is listed once per face, so the same path can come up repeatedly. It
        // is marked before the attempt, so an unreadable file is tried only once.
        if (!py::len(path) || added.contains(path)) continue;
        added.add(path);
        try {
            manager.attr("addfont")(path);
        } catch (py::error_already_set& e) {  // a file matplotlib cannot read: left out
            // KeyboardInterrupt and SystemExit are not Exceptions and still get through.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

// Closes every registered figure through pyplot, then empties both registries
// and the page stack.
void close_all(const py::module_& m, py::handle stack) {
    py::object close = m.attr("plt").attr("close");
    py::object canvases = stack.attr("canvases");
    // The loop runs over a copied list, because a dict that changes size during iteration raises
    // RuntimeError and closing a figure can run callbacks.
    for (py::handle canvas : py::list(canvases.attr("values")())) close(canvas.attr("figure"));
    // Emptied in place, since the dicts belong to the PageStack class; assigning new ones through
    // the instance would leave the shared ones filled.
    canvases.attr("clear")();
    stack.attr("tabs").attr("clear")();
    stack.attr("clear")();
}

// PageFrame.__init__: the title, icon and size, and the page stack as the
// central widget, its tabs at the bottom and closable.
void init(const State& s, const Args& a) {
    py::handle self = a[0];
    const py::module_& m = s.m;
    // The lookup starts from PageFrame, not from the type of self, so a subclass instance reaches
    // the Qt base instead of this method again.
    py::object init = super_attr(s.cls, self, "__init__");
    call_unpacked(init, py::make_tuple(a.get("parent")) + a.varargs(), a.kwargs());

    self.attr("setWindowTitle")(self.attr("tr")("Velquist") + py::str(" ") +
                                format_value(m.attr("__version__")));
    // The icons folder is expected beside the module file. A missing icon raises no error: Qt then
    // has an empty icon.
    py::object icon =
        m.attr("Path")(m.attr("__file__")).attr("parent").attr("joinpath")("icons", "logo.ico");
    self.attr("setWindowIcon")(m.attr("QtGui").attr("QIcon")(icon.attr("as_posix")()));
    self.attr("resize")(kWidth, kHeight);

    py::object stack = m.attr("PageStack")(self);
    // closeEvent, closeTab and draw all find the stack through this attribute.
    self.attr("pageStack") = stack;
    stack.attr("setTabPosition")(
        m.attr("QtWidgets").attr("QTabWidget").attr("TabPosition").attr("South"));
    stack.attr("setTabsClosable")(true);
    // Qt only reports a click on a close button, passing the tab's index; without this connection
    // the tab would stay.
    stack.attr("tabCloseRequested").attr("connect")(self.attr("closeTab"));
    self.attr("setCentralWidget")(stack);
}

void build(py::module_& m) {
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("matplotlib") = py::module_::import("matplotlib");
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("QtCore") = py::module_::import("qtpy.QtCore");
    m.attr("QtGui") = py::module_::import("qtpy.QtGui");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");
    m.attr("__version__") = py::module_::import("vqk.version").attr("__version__");
    m.attr("PageStack") = py::module_::import("vqk.ui.widgets.pagestack").attr("PageStack");
    m.attr("WIDTH") = kWidth;
    m.attr("HEIGHT") = kHeight;

    py::list families;
    for (const char* family : kFontFamilies) families.append(family);
    // Fonts are looked up when text is drawn, so the list can be set before add_cjk_fonts
    // registers the files.
    m.attr("matplotlib").attr("rc")("font", py::arg("family") = families);
    add_cjk_fonts();

    auto st = std::make_shared<State>();
    st->m = m;
    // QMainWindow has to come before QObject, its own ancestor; the reverse order has no valid
    // method resolution order and raises TypeError.
    ClassBuilder b(
        m, "PageFrame",
        py::make_tuple(m.attr("QtWidgets").attr("QMainWindow"), m.attr("QtCore").attr("QObject")));
    b.doc("Window for displaying tabbed matplotlib figures or data tables.");

    b.method("__init__", nullptr, Sig().arg("self").arg("parent", py::none()).varargs().varkw(),
             [st](const Args& a) -> py::object {
                 init(*st, a);
                 return py::none();
             });

    b.method("closeEvent", "Close all figures when closing window.",
             Sig().arg("self").arg("event", "QtGui.QCloseEvent"),
             [st](const Args& a) -> py::object {
                 py::handle self = a[0];
                 py::object box_class = st->m.attr("QtWidgets").attr("QMessageBox");
                 py::object buttons = box_class.attr("StandardButton");
                 py::object yes = buttons.attr("Yes"), no = buttons.attr("No");
                 py::object box = box_class();
                 box.attr("setText")(self.attr("tr")("Close all windows?"));
                 box.attr("setStandardButtons")(yes | no);
                 box.attr("setDefaultButton")(no);
                 // Blocks in a nested event loop until the user answers; pressing Enter picks No,
                 // the default button.
                 py::object answer = box.attr("exec")();
                 if (answer.equal(yes)) close_all(st->m, self.attr("pageStack"));
                 // Ignored after either answer, so Qt keeps the window open: Yes empties it, No
                 // changes nothing.
                 a.get("event").attr("ignore")();
                 return py::none();
             });

    b.method("closeTab", nullptr, Sig().arg("self").arg("index", "int"),
             [st](const Args& a) -> py::object {
                 py::handle self = a[0], index = a.get("index");
                 require_exact(index, int_type(), "index");
                 py::object stack = self.attr("pageStack");
                 // The text is the key in both registries and is read before removeTab, after
                 // which the same index would mean the next tab.
                 py::object text = stack.attr("tabText")(index);
                 py::object canvases = stack.attr("canvases");
                 // Tables and other pages have no canvas, so for them only the page entry and the
                 // tab go.
                 if (canvases.contains(text)) {
                     py::object canvas = canvases.attr("pop")(text);
                     st->m.attr("plt").attr("close")(canvas.attr("figure"));
                 }
                 // Raises KeyError for a text that was never registered, before the tab is
                 // removed, so pages have to enter through the stack's add methods.
                 stack.attr("tabs").attr("pop")(text);
                 stack.attr("removeTab")(index);
                 return py::none();
             });

    b.method("draw", nullptr, Sig().arg("self"), [](const Args& a) -> py::object {
        py::object canvases = a[0].attr("pageStack").attr("canvases");
        for (py::handle canvas : py::list(canvases.attr("values")())) canvas.attr("draw")();
        return py::none();
    });

    // The lambdas hold the same State, so __init__ sees the class set here although it was defined
    // earlier.
    st->cls = b.build();
}

}  // namespace

PYBIND11_MODULE(pageframe, m) { build(m); }
