// vqk.ui.widgets.pagestack: the tab container of the figure window, with the
// class-level registries of pages by title and figure canvases by label.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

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
    py::handle self = a[0], widget = a[1], title = a[2];
    require_exact(title, str_type(), "title");
    py::object tabs = self.attr("tabs");
    py::object tab;
    if (tabs.contains(title)) {
        tab = tabs[title];
    } else {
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
    py::handle self = a[0], window = a[1], canvas = a[2];
    py::object number = canvas.attr("figure").attr("number");
    py::object label = self.attr("tr")("Figure") + py::str(" ") + format_value(number);
    self.attr("canvases")[label] = canvas;
    // A label still registered for another window holds the page of a figure
    // closed since (pyplot reuses numbers): the new window takes its place.
    py::object tabs = self.attr("tabs");
    if (tabs.contains(label)) {
        py::object old = tabs[label];
        int index = old.is(window) ? -1 : self.attr("indexOf")(old).cast<int>();
        if (index >= 0) {
            self.attr("removeTab")(index);
            self.attr("insertTab")(index, window, label);
            tabs[label] = window;
        }
    }
    return self.attr("addAnyTab")(window, label);
}

// Sets the function's annotations, given as their source texts.
py::object annotated(py::object fn, std::initializer_list<std::pair<const char*, const char*>> ann) {
    py::dict d;
    for (const auto& [name, text] : ann) d[name] = py::str(text);
    fn.attr("__annotations__") = d;
    return fn;
}

void build(py::module_& m) {
    m.attr("Type") = py::module_::import("typing").attr("Type");
    m.attr("MatplotlibMainWindow") =
        py::module_::import("matplotlib.backends.backend_qt").attr("MainWindow");
    m.attr("Figure") = py::module_::import("matplotlib.figure").attr("Figure");
    m.attr("TableWidget") = py::module_::import("pyqtgraph.widgets.TableWidget").attr("TableWidget");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");
    m.attr("FigureCanvas") = py::module_::import("vqk.ui.plotbridge").attr("FigureCanvas");

    ClassBuilder b(m, "PageStack", py::make_tuple(m.attr("QtWidgets").attr("QTabWidget")));
    b.doc("Page stack with methods for adding tabs of any types.");
    b.field("canvases", py::str("dict[str, FigureCanvas]"), py::dict());
    b.field("tabs", py::str("dict[str, QtWidgets.QWidget]"), py::dict());

    b.attr("addAnyTab",
           annotated(b.function("addAnyTab", kAddAnyTabDoc,
                                Sig().arg("self").arg("widget").arg("title").varargs().varkw(),
                                add_any_tab),
                     {{"widget", "Type | QtWidgets.QWidget"}, {"title", "str"}}));

    b.attr("addFigureTab",
           annotated(b.function("addFigureTab", kAddFigureTabDoc,
                                Sig().arg("self").arg("window").arg("canvas"), add_figure_tab),
                     {{"window", "MatplotlibMainWindow"}, {"canvas", "FigureCanvas"}}));

    b.attr("addTableTab",
           annotated(b.function("addTableTab", kAddTableTabDoc,
                                Sig().arg("self").arg("data").arg("title"),
                                [m](const Args& a) -> py::object {
                                    require_exact(a[2], str_type(), "title");
                                    py::object table =
                                        a[0].attr("addAnyTab")(m.attr("TableWidget"), a[2]);
                                    table.attr("setData")(a[1]);
                                    return table;
                                }),
                     {{"title", "str"}, {"return", "TableWidget"}}));

    py::object figures = annotated(
        b.function("figures", "Get all figures.", Sig().arg("self"),
                   [](const Args& a) -> py::object {
                       py::dict out;
                       py::object canvases = a[0].attr("canvases");
                       for (py::handle label : canvases)
                           out[label] = canvases[label].attr("figure");
                       return std::move(out);
                   }),
        {{"return", "dict[str, Figure]"}});
    b.attr("figures", py::module_::import("builtins").attr("property")(figures));

    b.attr("getCanvas", annotated(b.function("getCanvas", "Get canvas with given label.",
                                             Sig().arg("self").arg("label"),
                                             [](const Args& a) -> py::object {
                                                 require_exact(a[1], str_type(), "label");
                                                 return a[0].attr("canvases")[a[1]];
                                             }),
                                  {{"label", "str"}, {"return", "FigureCanvas"}}));

    b.attr("getFigure", annotated(b.function("getFigure", "Get figure with given label.",
                                             Sig().arg("self").arg("label"),
                                             [](const Args& a) -> py::object {
                                                 require_exact(a[1], str_type(), "label");
                                                 return a[0].attr("getCanvas")(a[1]).attr("figure");
                                             }),
                                  {{"label", "str"}, {"return", "Figure"}}));
    b.build();
}

}  // namespace

PYBIND11_MODULE(pagestack, m) { build(m); }
