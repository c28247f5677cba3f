// vqk.ui.widgets.formulaview: a label showing a TeX formula typeset by
// matplotlib's mathtext, and the renderings to a pixmap and to SVG.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

// Turns a formula string into an image for a label or into SVG bytes, drawing with matplotlib on a
// short-lived figure. The constructor and setTeX store the string in the `TeX` attribute and then
// call update, which renders that attribute through TeX2QPixmap and puts the pixmap on the label.
// TeX2svg is independent of any label. Both renderers draw inside with_figure and find Qt and
// matplotlib as attributes that build has set on the module.
constexpr const char* kDocSvg = R"(Render TeX formula to SVG.

Args:
    formula (str): TeX formula, without the enclosing dollar signs.
    fontsize (int, optional): Font size in points. Defaults to 12.
    dpi (int, optional): Resolution in dots per inch. Defaults to 300.

Returns:
    bytes: The SVG document, transparent and cropped to the formula.
)";

// Shared by the method lambdas through a shared_ptr; `cls` is filled in only once the class is
// built, so they must read it when called, not when registered.
struct State {
    py::module_ m;
    py::object cls;  // FormulaView
};

// The formula in math mode, with a non-breaking space at its right end.
py::object math_text(py::handle formula) { return py::str("${}~$").attr("format")(formula); }

// Runs `render` over a new pyplot figure and closes the figure afterwards,
// also when rendering fails.
template <class Render>
py::object with_figure(const py::module_& m, py::object fig, Render render) {
    py::object close = m.attr("plt").attr("close");
    try {
        py::object result = render(fig);
        // pyplot keeps its own reference to every figure it opens, so without this call each
        // rendering would leave one behind in memory.
        close(fig);
        return result;
    } catch (...) {
        close(fig);
        throw;
    }
}

py::object tex_to_pixmap(const py::module_& m, py::handle tex, py::handle fontsize) {
    // Declared outside the lambda because the image is built from them after the figure is closed.
    py::object buf, size;
    with_figure(m, m.attr("plt").attr("figure")(), [&](py::object fig) -> py::object {
        fig.attr("patch").attr("set_facecolor")("none");
        // An Agg canvas provides get_renderer and print_to_buffer whatever backend pyplot has
        // selected.
        fig.attr("set_canvas")(m.attr("FigureCanvasAgg")(fig));
        py::object renderer = fig.attr("canvas").attr("get_renderer")();
        // The axes fill the whole figure, so text at (0, 0), aligned left and bottom, stays in the
        // corner when the figure shrinks.
        py::object ax = fig.attr("add_axes")(py::make_tuple(0, 0, 1, 1));
        ax.attr("axis")("off");
        ax.attr("patch").attr("set_facecolor")("none");
        py::object t = ax.attr("text")(0, 0, math_text(tex), py::arg("ha") = "left",
                                       py::arg("va") = "bottom", py::arg("fontsize") = fontsize);
        py::object inches = fig.attr("get_size_inches")();
        double fwidth = to_double(inches[py::int_(0)]), fheight = to_double(inches[py::int_(1)]);
        py::object fig_bbox = fig.attr("get_window_extent")(renderer);
        py::object text_bbox = t.attr("get_window_extent")(renderer);
        // Both extents are in pixels, so their ratio scales the figure's inches: text 100 px wide
        // in a figure of 640 px and 6.4 in gives 100 * 6.4 / 640 = 1 in.
        double tight_fwidth =
            to_double(text_bbox.attr("width")) * fwidth / to_double(fig_bbox.attr("width"));
        double tight_fheight =
            to_double(text_bbox.attr("height")) * fheight / to_double(fig_bbox.attr("height"));
        fig.attr("set_size_inches")(tight_fwidth, tight_fheight);
        // Has to follow the resize: the buffer is drawn at the figure's current size, and the size
        // returned with it is in pixels.
        std::vector<py::object> drawn = unpack(fig.attr("canvas").attr("print_to_buffer")(), 2);
        buf = drawn[0];
        size = drawn[1];
        return py::none();
    });
    // The first image reads `buf` in place; the swapped copy owns its pixels,
    // so `buf` only has to outlive the swap.
    py::object image_class = m.attr("QtGui").attr("QImage");
    // Agg delivers bytes in RGBA order, while ARGB32 on a little-endian machine reads them as
    // BGRA; swapping red and blue corrects the colours.
    py::object image = image_class(buf, size[py::int_(0)], size[py::int_(1)],
                                   image_class.attr("Format").attr("Format_ARGB32"))
                           .attr("rgbSwapped")();
    return m.attr("QtGui").attr("QPixmap").attr("fromImage")(image);
}

py::object tex_to_svg(const py::module_& m, py::handle formula, py::handle fontsize,
                      py::handle dpi) {
    py::object output = m.attr("BytesIO")();
    // The page can be tiny because the tight bounding box at saving grows to fit the text.
    py::object fig = m.attr("plt").attr("figure")(py::arg("figsize") = py::make_tuple(0.01, 0.01));
    with_figure(m, fig, [&](py::object fig) -> py::object {
        fig.attr("text")(0, 0, math_text(formula), py::arg("fontsize") = fontsize);
        fig.attr("savefig")(output, py::arg("dpi") = dpi, py::arg("transparent") = true,
                            py::arg("format") = "svg", py::arg("bbox_inches") = "tight",
                            py::arg("pad_inches") = 0.0);
        return py::none();
    });
    // Writing leaves the position at the end, where read would return no bytes.
    output.attr("seek")(0);
    return output.attr("read")();
}

void build(py::module_& m) {
    m.attr("BytesIO") = py::module_::import("io").attr("BytesIO");
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("FigureCanvasAgg") =
        py::module_::import("matplotlib.backends.backend_agg").attr("FigureCanvasAgg");
    m.attr("QtCore") = py::module_::import("qtpy.QtCore");
    m.attr("QtGui") = py::module_::import("qtpy.QtGui");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");

    // This changes matplotlib's settings for the whole process, on import.
    m.attr("plt").attr("rc")("mathtext", py::arg("fontset") = "cm");

    auto st = std::make_shared<State>();
    st->m = m;
    ClassBuilder b(
        m, "FormulaView",
        py::make_tuple(m.attr("QtWidgets").attr("QLabel"), m.attr("QtCore").attr("QObject")));
    b.doc("Render TeX formula to QLabel.");

    b.method("__init__", nullptr,
             Sig().arg("self").arg("TeX").arg("parent", py::none()).varargs().varkw(),
             [st](const Args& a) -> py::object {
                 py::handle self = a[0];
                 require_exact(a.get("TeX"), str_type(), "TeX");
                 py::object init = super_attr(st->cls, self, "__init__");
                 call_unpacked(init, py::make_tuple(a.get("parent")) + a.varargs(), a.kwargs());
                 self.attr("TeX") = a.get("TeX");
                 // Needs `TeX` to be set already, since update reads the formula from there.
                 self.attr("update")();
                 return py::none();
             });

    b.method("setTeX", nullptr, Sig().arg("self").arg("TeX"), [](const Args& a) -> py::object {
        require_exact(a.get("TeX"), str_type(), "TeX");
        a[0].attr("TeX") = a.get("TeX");
        a[0].attr("update")();
        return py::none();
    });

    // Takes the name of QWidget's repaint request, so calling it from Python typesets the formula
    // again. If rendering fails, the label keeps its previous pixmap although `TeX` already holds
    // the new formula.
    b.method("update", nullptr, Sig().arg("self"), [st](const Args& a) -> py::object {
        py::handle self = a[0];
        try {
            self.attr("setPixmap")(self.attr("TeX2QPixmap")(self.attr("TeX")));
            self.attr("setAlignment")(
                st->m.attr("QtCore").attr("Qt").attr("AlignmentFlag").attr("AlignCenter"));
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
            // instead of ending in a message box.
            if (!e.matches(PyExc_Exception)) throw;
            st->m.attr("QtWidgets")
                .attr("QMessageBox")
                .attr("warning")(self, self.attr("tr")("Warning"), py::repr(e.value()));
        }
        return py::none();
    });

    b.staticmethod(
        "TeX2QPixmap", nullptr, Sig().arg("mathTeX").arg("fontsize", py::int_(20)),
        [st](const Args& a) { return tex_to_pixmap(st->m, a.get("mathTeX"), a.get("fontsize")); });
    b.staticmethod("TeX2svg", kDocSvg,
                   Sig().arg("formula").arg("fontsize", py::int_(12)).arg("dpi", py::int_(300)),
                   [st](const Args& a) {
                       return tex_to_svg(st->m, a.get("formula"), a.get("fontsize"), a.get("dpi"));
                   });
    st->cls = b.build();
}

}  // namespace

PYBIND11_MODULE(formulaview, m) { build(m); }
