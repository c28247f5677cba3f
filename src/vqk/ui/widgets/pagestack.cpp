// vqk.ui.widgets.pagestack: the tab container of the figure window, with the
// class-level registries of pages by title and figure canvases by label.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// Keeps one page per title and brings it to the front when that title is added again. Figure and
// table tabs both end in addAnyTab, which creates or finds the page, selects it and returns it.
// Figures are also entered in a second registry under labels such as "Figure 3", which the lookup
// methods read. Both registries live on the class, so titles and labels are shared between stacks,
// and the frame window removes entries from them when it closes tabs.
const char* const kAddAnyTabDoc =
    "Add any tab to the page stack.\n"
    "\n"
    "Args:\n"
    "    widget (Type | QtWidgets.QWidget): A class or instance of the tab.\n"
    "    title (str): The title of the tab.\n"
    "    *args, **kwargs: The arguments and keyword arguments for the tab.";

const char* const kAddFigureTabDoc =
    "Add a figure tab to the page stack.\n"
    "\n"
    "Args:\n"
    "    window (MatplotlibMainWindow): The window to be displayed in the tab.\n"
    "    canvas (FigureCanvas): The canvas to be displayed in the window.";

const char* const kAddTableTabDoc =
    "Add a table tab to the page stack.\n"
    "\n"
    "Args:\n"
    "    title (str): The title of the tab.\n"
    "    data (dict): The data to be displayed in the table.";

// addAnyTab(self, widget, title, *args, **kwargs)
py::object add_any_tab(const Args& a) {
    py::handle self = a[0], widget = a.get("widget"), title = a.get("title");
    require_exact(title, str_type(), "title");
    py::object tabs = self.attr("tabs");
    py::object tab;
    if (tabs.contains(title)) {
        tab = tabs[title];
    } else {
        // A class is called with the extra arguments to make the page; an instance is used as it
        // is and the extra arguments are dropped.
        tab = PyType_Check(widget.ptr()) ? call_unpacked(widget, a.varargs(), a.kwargs())
                                         : py::reinterpret_borrow<py::object>(widget);
        self.attr("addTab")(tab, title);
        tabs[title] = tab;  // only once the tab exists
    }
    self.attr("setCurrentWidget")(tab);
    return tab;
}

// addFigureTab(self, window, canvas)
py::object add_figure_tab(const Args& a) {
    py::handle self = a[0], window = a.get("window"), canvas = a.get("canvas");
    // pyplot's figure number makes the label: number 3 gives "Figure 3", with the word translated
    // by tr.
    py::object number = canvas.attr("figure").attr("number");
    py::object label = self.attr("tr")("Figure") + py::str(" ") + format_value(number);
    // Overwrites the canvas of an earlier figure with this number, so getCanvas and getFigure
    // return the new one.
    self.attr("canvases")[label] = canvas;
    // A label still registered for another window holds the page of a figure
    // closed since (pyplot reuses numbers): the new window takes its place.
    py::object tabs = self.attr("tabs");
    if (tabs.contains(label)) {
        py::object old = tabs[label];
        // -1 skips the exchange when this very window is already registered, and its tab is then
        // only selected again.
        int index = old.is(window) ? -1 : self.attr("indexOf")(old).cast<int>();
        if (index >= 0) {
            // The new window goes in at the index just freed, so the tab order holds: replacing
            // the page at index 1 of three leaves the other two at 0 and 2.
            self.attr("removeTab")(index);
            self.attr("insertTab")(index, window, label);
            // Needed before the call below, which finds the label registered and would otherwise
            // select and return the old page.
            tabs[label] = window;
        }
    }
    return self.attr("addAnyTab")(window, label);
}

void build(py::module_& m) {
    // Type, MatplotlibMainWindow, Figure and FigureCanvas serve the annotation texts, which name
    // them; the method bodies here do not read them.
    m.attr("Type") = py::module_::import("typing").attr("Type");
    m.attr("MatplotlibMainWindow") =
        py::module_::import("matplotlib.backends.backend_qt").attr("MainWindow");
    m.attr("Figure") = py::module_::import("matplotlib.figure").attr("Figure");
    m.attr("TableWidget") =
        py::module_::import("pyqtgraph.widgets.TableWidget").attr("TableWidget");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");
    m.attr("FigureCanvas") = py::module_::import("vqk.ui.plotbridge").attr("FigureCanvas");

    ClassBuilder b(m, "PageStack", py::make_tuple(m.attr("QtWidgets").attr("QTabWidget")));
    b.annotation_texts();  // the module's annotations stay their source texts
    b.doc("Page stack with methods for adding tabs of any types.");
    // Class-level, so shared by every PageStack: the canvases and pages by label.
    b.field("canvases", "dict[str, FigureCanvas]", py::dict());
    b.field("tabs", "dict[str, QtWidgets.QWidget]", py::dict());

    b.method("addAnyTab", kAddAnyTabDoc,
             Sig()
                 .arg("self")
                 .arg("widget", "Type | QtWidgets.QWidget")
                 .arg("title", "str")
                 .varargs()
                 .varkw(),
             add_any_tab);
    b.method("addFigureTab", kAddFigureTabDoc,
             Sig().arg("self").arg("window", "MatplotlibMainWindow").arg("canvas", "FigureCanvas"),
             add_figure_tab);
    b.method("addTableTab", kAddTableTabDoc,
             Sig().arg("self").arg("data").arg("title", "str").returns("TableWidget"),
             [m](const Args& a) -> py::object {
                 py::handle title = a.get("title");
                 require_exact(title, str_type(), "title");
                 // The class is passed, not an instance, so a known title builds no second table.
                 // Adding "Results" twice leaves one tab, and setData then shows the second call's
                 // data in it.
                 py::object table = a[0].attr("addAnyTab")(m.attr("TableWidget"), title);
                 table.attr("setData")(a.get("data"));
                 return table;
             });
    b.property("figures", "Get all figures.", Sig().arg("self").returns("dict[str, Figure]"),
               [](const Args& a) -> py::object {
                   // A new dict at each call: changing it leaves the registry alone, though the
                   // figures in it are the live ones.
                   py::dict out;
                   py::object canvases = a[0].attr("canvases");
                   for (py::handle label : canvases) out[label] = canvases[label].attr("figure");
                   return std::move(out);
               });
    b.method("getCanvas", "Get canvas with given label.",
             Sig().arg("self").arg("label", "str").returns("FigureCanvas"),
             [](const Args& a) -> py::object {
                 require_exact(a.get("label"), str_type(), "label");
                 // An unknown label raises KeyError, as does the label of a table, which has no
                 // canvas.
                 return a[0].attr("canvases")[a.get("label")];
             });
    b.method("getFigure", "Get figure with given label.",
             Sig().arg("self").arg("label", "str").returns("Figure"),
             [](const Args& a) -> py::object {
                 require_exact(a.get("label"), str_type(), "label");
                 // Goes through self.getCanvas, so a subclass that overrides it also changes this
                 // lookup, and an unknown label fails in the same way.
                 return a[0].attr("getCanvas")(a.get("label")).attr("figure");
             });
    // The returned class is not kept, because no method here has to reach a base method through
    // it.
    b.build();
}

}  // namespace

PYBIND11_MODULE(pagestack, m) { build(m); }
