// vqk.ui.tabs.stiffpane: the HSS parameter tab. The soil type and switchable
// inputs, prefilled from the database, on the left; the HSS model parameters,
// recomputed on every change, on the right.
#include <vqkrt/runtime.hpp>

#include "panes.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace py = pybind11;
using namespace vqkrt;
using namespace vqktabs;

namespace {

constexpr double kDefaultMaximum = 1e6;

struct State {
    py::module_ m;
    py::object cls;  // StiffPane
};

// The statistics step of a new row: the database mean as its value and the
// statistics as its tooltip, in place of the caller's. A key that is no
// database variable (KeyError) leaves the options as they are; any other
// failure is returned, to be raised once the options are applied.
std::optional<py::error_already_set> prefill(py::handle self, py::handle editor, py::handle key,
                                             py::dict& options) {
    try {
        std::vector<py::object> numbers =
            unpack(self.attr("io").attr("database").attr("describe")(key), 5);
        for (const char* name : {"value", "toolTip"})
            if (options.contains(name)) PyDict_DelItemString(options.ptr(), name);
        editor.attr("setOptions")(py::arg("value") = numbers[0],
                                  py::arg("toolTip") = statistics_tooltip(self, numbers));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError)) return std::nullopt;
        return e;
    }
    return std::nullopt;
}

// Applies the options; then a failure held from before passes on, as after
// a finally clause (a failure of the options themselves wins, with the held
// one as its context).
void apply_then_raise(py::handle editor, const py::dict& options,
                      std::optional<py::error_already_set>& held) {
    try {
        call_unpacked(editor.attr("setOptions"), py::tuple(), options);
    } catch (py::error_already_set& e) {
        if (held) PyException_SetContext(e.value().ptr(), held->value().inc_ref().ptr());
        throw;
    }
    if (held) throw *held;
}

// A row of one of the two lists.
struct Row {
    const char* list;               // the list widget's attribute
    const char* registry;           // the class-level map of the rows
    py::object enabled;             // the editor's switch: false (off) or none (no switch)
    py::object kind;                // the spin-box kind
    std::optional<double> maximum;  // unless the caller gives one; else the editor's
};

// The steps both add operations share: the list item, the editor, the
// statistics step, the options (the row's default maximum, then `adjust`),
// then `connect`, the item widget and the registration under the key.
py::object add_row(const State& s, const Args& a, const Row& row,
                   const std::function<void(py::dict&)>& adjust,
                   const std::function<void(py::handle)>& connect) {
    py::handle self = a[0], key = a.get("key");
    require_exact(key, str_type(), "key");
    py::dict options = a.kwargs();
    py::object list = self.attr(row.list);
    py::object item = append_row_item(s.m, list);
    py::object editor =
        s.m.attr("FieldEditor")(key, 0.0, row.enabled, list, py::arg("SpinBox") = row.kind);
    std::optional<py::error_already_set> held = prefill(self, editor, key, options);
    if (row.maximum && !options.contains("maximum")) options["maximum"] = *row.maximum;
    adjust(options);
    apply_then_raise(editor, options, held);

    connect(editor);
    list.attr("setItemWidget")(item, editor);
    self.attr(row.registry)[key] = editor;
    return editor;
}

// The range the spin box of `editor` accepts, as a line of its tooltip after
// the tooltip it has: "Accepted range: 20.0 % to 100.0 %"; a bound the caller
// left open (the largest double) reads "inf".
void add_range_to_tooltip(py::handle self, py::handle editor) {
    py::object spin = editor.attr("valueSpinBox");
    auto shown = [&](const char* bound) {
        double v = to_double(spin.attr(bound)());
        py::object number = std::fabs(v) == std::numeric_limits<double>::max()
                                ? py::str(v < 0 ? "-inf" : "inf")
                                : spin.attr("textFromValue")(v);
        return spin.attr("prefix")() + number + spin.attr("suffix")();
    };
    py::str range = self.attr("tr")("Accepted range: {0} to {1}")
                        .attr("format")(shown("minimum"), shown("maximum"));
    py::str tooltip = editor.attr("toolTip")();
    editor.attr("setToolTip")(py::len(tooltip) ? py::str(tooltip + py::str("\n") + range) : range);
}

py::object add_input_property(const State& s, const Args& a) {
    Row row{"inputListWidget", "inputProperties", py::bool_(false),
            s.m.attr("QtWidgets").attr("QDoubleSpinBox"), kDefaultMaximum};
    py::object self = a[0], key = a.get("key");
    return add_row(
        s, a, row, [](py::dict&) {},
        [&](py::handle editor) {
            add_range_to_tooltip(self, editor);
            editor.attr("valueChanged")
                .attr("connect")(weak_slot(
                    module_name(s.m), "StiffPane.addInputProperty.forward", self,
                    Sig().arg("value"), [key](py::handle pane, const Args& b) {
                        pane.attr("inputPropertiesChanged").attr("emit")(key, b.get("value"));
                    }));
        });
}

py::object add_output_property(const State& s, const Args& a) {
    // The editor's whole range, so every result shows as it is.
    Row row{"outputListWidget", "outputProperties", py::none(), a.get("SpinBox"), std::nullopt};
    auto adjust = [](py::dict& options) {
        if (options.contains("decimals") &&
            py::object(options["decimals"]).equal(py::str("scientific")))
            PyDict_DelItemString(options.ptr(), "decimals");
    };
    return add_row(s, a, row, adjust, [](py::handle) {});
}

// The inputs that `key` lacks in the formula sets of soil type `soil`: the
// declared inputs, not given, of the set that gives `key` and lacks the
// fewest; none when no set of that soil type gives it.
std::optional<std::vector<py::object>> missing_inputs(py::handle self, py::handle soil,
                                                      py::handle key, py::handle inputs) {
    py::object parameters = self.attr("io").attr("database").attr("hss").attr("parameters");
    if (!parameters.contains(soil)) return std::nullopt;
    py::object formulas = parameters[soil];
    std::optional<std::vector<py::object>> fewest;
    for (const char* group : {"parameters", "updates"}) {
        for (py::handle set : formulas.attr(group)) {
            if (!set.attr("outputs").contains(key)) continue;
            std::vector<py::object> missing;
            for (py::handle name : set.attr("inputs"))
                if (!inputs.contains(name))
                    missing.push_back(py::reinterpret_borrow<py::object>(name));
            if (!fewest || missing.size() < fewest->size()) fewest = std::move(missing);
        }
    }
    return fewest;
}

// An output row that the latest evaluation did not give: greyed, its value
// kept but not shown as current, its tooltip naming the inputs it needs.
void mark_not_computed(py::handle self, py::handle soil, py::handle key, py::handle editor,
                       py::handle inputs) {
    std::optional<std::vector<py::object>> missing = missing_inputs(self, soil, key, inputs);
    py::str tooltip;
    if (missing && !missing->empty()) {
        py::list names;
        for (const auto& name : *missing) names.append(name);
        tooltip = py::str(
            self.attr("tr")(
                "Not computed: the formula of this soil type needs inputs that are switched off") +
            py::str("\n") + self.attr("tr")("Needs:") + py::str(" ") + py::str(joined(names)));
    } else {
        tooltip =
            self.attr("tr")("Not computed: no formula of this soil type gives this parameter");
    }
    editor.attr("setEnabled")(false);
    editor.attr("setToolTip")(tooltip);
    editor.attr("valueSpinBox").attr("setStyleSheet")("");
}

// Marks every output row not in `computed` as not computed.
void mark_rest_not_computed(py::handle self, py::handle soil, py::handle inputs,
                            py::handle computed) {
    for (auto row : py::reinterpret_borrow<py::dict>(self.attr("outputProperties")))
        if (!computed.contains(row.first))
            mark_not_computed(self, soil, row.first, row.second, inputs);
}

py::object update_output_properties(const Args& a) {
    py::handle self = a[0];
    py::object soil = self.attr("soilType")();
    py::object inputs = self.attr("inputs")();
    std::vector<py::object> pair =
        unpack(self.attr("io").attr("database").attr("hss").attr("predict")(soil, inputs), 2);
    py::object equations = pair[0], values = pair[1], rows = self.attr("outputProperties");
    for (py::handle entry : values.attr("items")()) {
        py::object key = entry[py::int_(0)], value = entry[py::int_(1)];
        py::object editor = rows[key];
        if (inputs.contains(key)) {
            editor.attr("setEnabled")(false);
            continue;
        }
        editor.attr("setEnabled")(true);
        editor.attr("setToolTip")(equations[key]);
        editor.attr("setValue")(value);
        editor.attr("valueSpinBox")
            .attr("setStyleSheet")(to_double(value) < 0 ? "color: red" : "color: black");
    }
    mark_rest_not_computed(self, soil, inputs, values);
    return py::none();
}

// The spin-box kind and the options of the output row of `output`, by its decimals.
std::pair<py::object, py::dict> output_options(const State& s, py::handle output) {
    py::object decimals = output.attr("decimals");
    py::dict options;
    py::object kind = s.m.attr("QtWidgets").attr("QDoubleSpinBox");
    if (PyUnicode_Check(decimals.ptr()) && decimals.equal(py::str("scientific"))) {
        kind = s.m.attr("ScientificDoubleSpinBox");
    } else if (!PyLong_Check(decimals.ptr())) {
        value_error("Invalid decimals value: " + std::string(py::str(decimals)) +
                    ", expected int or 'scientific'.");
    }
    options["readOnly"] = true;
    options["decimals"] = decimals;
    options["suffix"] = py::str(" ") + py::str(output.attr("unit"));
    return {kind, options};
}

// The left section: soil type, input rows and the picture above a spacer.
py::object input_section(const State& s, py::handle self) {
    py::object w = s.m.attr("QtWidgets"), policy = w.attr("QSizePolicy").attr("Policy");
    py::object input_label = w.attr("QLabel")(self.attr("tr")("Input parameters"));
    py::object soil_type_label = w.attr("QLabel")(self.attr("tr")("Soil type"));
    py::object combo = w.attr("QComboBox")();
    self.attr("soilTypeComboBox") = combo;
    py::object hss = self.attr("io").attr("database").attr("hss");
    combo.attr("addItems")(py::list(hss.attr("parameters").attr("keys")()));
    // The index signal cannot feed a text signal: a slot passes the text on.
    combo.attr("currentIndexChanged")
        .attr("connect")(weak_slot(module_name(s.m), "StiffPane.__init__.soil_type_changed", self,
                                   Sig().varargs(), [](py::handle pane, const Args&) {
                                       pane.attr("soilTypeChanged")
                                           .attr("emit")(
                                               pane.attr("soilTypeComboBox").attr("currentText")());
                                   }));
    self.attr("soilTypeChanged").attr("connect")(self.attr("updateOutputProperties"));

    py::object soil_type_layout = w.attr("QHBoxLayout")();
    soil_type_layout.attr("addWidget")(soil_type_label, 1);
    soil_type_layout.attr("addWidget")(combo, 0);

    py::object list = w.attr("QListWidget")();
    self.attr("inputListWidget") = list;
    // The list takes the height the window has to spare, above the picture.
    list.attr("setSizePolicy")(policy.attr("Minimum"), policy.attr("Expanding"));
    for (py::handle inp : hss.attr("inputs"))
        self.attr("addInputProperty")(inp.attr("name"), py::arg("value") = inp.attr("default"),
                                      py::arg("minimum") = inp.attr("minimum"),
                                      py::arg("maximum") = inp.attr("maximum"),
                                      py::arg("decimals") = inp.attr("decimals"),
                                      py::arg("singleStep") = inp.attr("singleStep"),
                                      py::arg("suffix") = py::str(" ") + py::str(inp.attr("unit")));
    self.attr("inputPropertiesChanged").attr("connect")(self.attr("updateOutputProperties"));

    py::object hss_label = w.attr("QLabel")();
    py::object path = s.m.attr("Path")(s.m.attr("__file__"))
                          .attr("parent")
                          .attr("parent")
                          .attr("joinpath")("images", "hss.png");
    py::object pixmap = s.m.attr("QtGui").attr("QPixmap")(path.attr("as_posix")());
    pixmap = pixmap.attr("scaledToWidth")(
        list.attr("sizeHint")().attr("width")(),
        s.m.attr("QtCore").attr("Qt").attr("TransformationMode").attr("SmoothTransformation"));
    hss_label.attr("setPixmap")(pixmap);

    py::object input_layout = w.attr("QVBoxLayout")();
    input_layout.attr("addWidget")(input_label);
    input_layout.attr("addLayout")(soil_type_layout);
    input_layout.attr("addWidget")(list, 1);
    input_layout.attr("addWidget")(hss_label);
    input_layout.attr("addSpacerItem")(
        w.attr("QSpacerItem")(0, 0, policy.attr("Minimum"), policy.attr("Expanding")));

    py::object input_widget = w.attr("QWidget")();
    input_widget.attr("setLayout")(input_layout);
    input_widget.attr("setSizePolicy")(policy.attr("Minimum"), policy.attr("Preferred"));
    return input_widget;
}

// The right section: the read-only output rows.
py::object output_section(const State& s, py::handle self) {
    py::object w = s.m.attr("QtWidgets");
    py::object output_label = w.attr("QLabel")(self.attr("tr")("HSS model parameters"));
    py::object list = w.attr("QListWidget")();
    self.attr("outputListWidget") = list;
    for (py::handle output : self.attr("io").attr("database").attr("hss").attr("outputs")) {
        auto [kind, options] = output_options(s, output);
        call_unpacked(self.attr("addOutputProperty"), py::make_tuple(output.attr("name"), kind),
                      options);
    }
    py::object output_layout = w.attr("QVBoxLayout")();
    output_layout.attr("addWidget")(output_label);
    output_layout.attr("addWidget")(list);
    py::object output_widget = w.attr("QWidget")();
    output_widget.attr("setLayout")(output_layout);
    return output_widget;
}

void init(const State& s, const Args& a) {
    py::handle self = a[0];
    py::object init = super_attr(s.cls, self, "__init__");
    call_unpacked(init, py::make_tuple(a.get("parent")) + a.varargs(), a.kwargs());
    self.attr("model") = a.get("model");

    py::object input_widget = input_section(s, self);
    py::object output_widget = output_section(s, self);
    py::object splitter = s.m.attr("QtWidgets").attr("QSplitter")();
    splitter.attr("addWidget")(input_widget);
    splitter.attr("addWidget")(output_widget);
    splitter.attr("setStretchFactor")(0, 1);
    splitter.attr("setStretchFactor")(1, 2);
    py::object main_layout = s.m.attr("QtWidgets").attr("QHBoxLayout")(self);
    main_layout.attr("addWidget")(splitter);

    // Nothing is computed yet: no output row shows a value as current.
    mark_rest_not_computed(self, self.attr("soilType")(), self.attr("inputs")(), py::dict());
}

void build(py::module_& m) {
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("Literal") = py::module_::import("typing").attr("Literal");
    m.attr("QtCore") = py::module_::import("qtpy.QtCore");
    m.attr("QtGui") = py::module_::import("qtpy.QtGui");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");
    m.attr("VQKIO") = py::module_::import("vqk.io").attr("VQKIO");
    py::module_ models = py::module_::import("vqk.models");
    m.attr("ANN") = models.attr("ANN");
    m.attr("Jointdist") = models.attr("Jointdist");
    py::module_ widgets = py::module_::import("vqk.ui.widgets");
    m.attr("FieldEditor") = widgets.attr("FieldEditor");
    m.attr("ScientificDoubleSpinBox") = widgets.attr("ScientificDoubleSpinBox");

    auto st = std::make_shared<State>();
    st->m = m;
    py::object core = m.attr("QtCore"), signal = core.attr("Signal");
    py::object str = py::reinterpret_borrow<py::object>(str_type());
    py::object flt = py::module_::import("builtins").attr("float");
    ClassBuilder b(m, "StiffPane",
                   py::make_tuple(m.attr("QtWidgets").attr("QWidget"), core.attr("QObject")));
    b.doc("Widget for displaying soil properties for the HSS model.");
    // Class-level, so shared by every StiffPane: the rows by key.
    b.attr("inputProperties", py::dict());
    b.attr("outputProperties", py::dict());
    b.attr("soilTypeChanged", signal(str));
    b.attr("inputPropertiesChanged", signal(str, flt));

    b.method("__init__", nullptr,
             Sig().arg("self").arg("model").arg("parent", py::none()).varargs().varkw(),
             [st](const Args& a) -> py::object {
                 init(*st, a);
                 return py::none();
             });
    model_properties(b);

    b.method("addInputProperty", "Add an input property to the list.",
             Sig().arg("self").arg("key", "str").varkw().returns("FieldEditor"),
             [st](const Args& a) { return add_input_property(*st, a); });
    b.method("addOutputProperty", "Add an output property to the list.",
             Sig()
                 .arg("self")
                 .arg("key", "str")
                 .arg("SpinBox", m.attr("QtWidgets").attr("QDoubleSpinBox"))
                 .varkw()
                 .returns("FieldEditor"),
             [st](const Args& a) { return add_output_property(*st, a); });
    b.method("soilType", "Get the soil type.", Sig().arg("self").returns("Literal['黏土', '砂土']"),
             [](const Args& a) -> py::object {
                 return a[0].attr("soilTypeComboBox").attr("currentText")();
             });
    b.method("inputs", "Get the input properties.", Sig().arg("self").returns("dict[str, float]"),
             [](const Args& a) -> py::object {
                 py::dict values;
                 for (auto row : py::reinterpret_borrow<py::dict>(a[0].attr("inputProperties")))
                     if (py::bool_(row.second.attr("isEnabled")()))
                         values[row.first] = row.second.attr("value")();
                 return values;
             });
    b.method("updateOutputProperties", "Update the output properties.", Sig().arg("self"),
             update_output_properties);

    st->cls = b.build();
}

}  // namespace

PYBIND11_MODULE(stiffpane, m) { build(m); }
