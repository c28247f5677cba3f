// vqk.figure: axis labels, title and decoration switches of one plot, applied
// to a figure and its axes.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// Imports the matplotlib and base classes into the module, then declares a model class on them,
// field by field, with one method. An instance only holds settings; nothing is drawn until apply
// reads them back by attribute name, so a field name here and its lookup there must stay the same.
// Texts go to the axes first, then the optional grid and legend, then the layout, and last the
// display.
void build(py::module_& m) {
    m.attr("Axes") = py::module_::import("matplotlib.axes").attr("Axes");
    m.attr("Figure") = py::module_::import("matplotlib.figure").attr("Figure");
    // Must be set before the class builder below, which reads it back from the module as the base.
    m.attr("HashableBaseModelIO") = py::module_::import("vqk.pydantic").attr("HashableBaseModelIO");

    py::object builtins = py::module_::import("builtins");
    py::object str = builtins.attr("str"), boolean = builtins.attr("bool");
    py::object tuple = builtins.attr("tuple"), dict = builtins.attr("dict");

    py::dict kw;
    kw["extra"] = "allow";
    ClassBuilder b(m, "FigureProperties", py::make_tuple(m.attr("HashableBaseModelIO")), kw);
    b.field("xlabel", str, py::str(""))
        .field("ylabel", str, py::str(""))
        .field("title", str, py::str(""))
        .field("legend", boolean, py::bool_(true))
        .field("legend_args", tuple, py::tuple())
        .field("legend_kwargs", dict, py::dict())
        .field("grid", boolean, py::bool_(true))
        .field("grid_args", tuple, py::tuple())
        .field("grid_kwargs", dict, py::dict())
        .field("tight_layout", boolean, py::bool_(true))
        .field("tight_layout_kwargs", dict, py::dict());
    // Texts that apply does not read: setting one changes nothing it draws.
    for (const char* name :
         {"label_unconditional_pdf", "label_unconditional_bounds", "label_unconditional_mean",
          "label_conditional_pdf", "label_conditional_bounds", "label_conditional_mean"})
        b.field(name, str, py::str(""));

    b.method("apply", "Apply the properties to the figure and axes.",
             Sig()
                 .arg("self")
                 .arg("fig", "Figure")
                 .arg("ax", "Axes")
                 .kwonly("show", "bool", py::bool_(true))
                 .returns("None"),
             [](const Args& a) -> py::object {
                 py::handle self = a[0], fig = a.get("fig"), ax = a.get("ax");
                 // Set unconditionally: a label or title left at its empty default blanks the one
                 // the axes had.
                 ax.attr("set_xlabel")(self.attr("xlabel"));
                 ax.attr("set_ylabel")(self.attr("ylabel"));
                 ax.attr("set_title")(self.attr("title"));
                 // A false switch skips the call, so a grid already on the axes stays.
                 if (py::bool_(self.attr("grid")))
                     call_unpacked(ax.attr("grid"), self.attr("grid_args"),
                                   self.attr("grid_kwargs"));
                 if (py::bool_(self.attr("legend")))
                     call_unpacked(ax.attr("legend"), self.attr("legend_args"),
                                   self.attr("legend_kwargs"));
                 // Runs after the texts and legend because the layout is computed from what the
                 // axes hold at that moment.
                 if (py::bool_(self.attr("tight_layout")))
                     call_unpacked(fig.attr("tight_layout"), self.attr("tight_layout_kwargs"));
                 // Figure.show needs a figure managed by pyplot and raises for others; show=False
                 // skips it.
                 if (py::bool_(a.get("show"))) fig.attr("show")();
                 return py::none();
             });
    b.build();
}

}  // namespace

PYBIND11_MODULE(figure, m) { build(m); }
