// vqk.ui.widgets.fieldeditor: the labelled numeric row with an optional
// Set/Unset switch, and the factory that builds and configures its widgets.
#include <vqkrt/runtime.hpp>

#include <cmath>
#include <limits>

namespace py = pybind11;
using namespace vqkrt;

namespace {

struct State {
    py::module_ m;
    py::object cls;  // FieldEditor
};

// "set" followed by `option` with its first character in upper case.
py::str setter_name(py::handle option) {
    py::object head = option[py::slice(0, 1, 1)];
    py::object tail = option[py::slice(1, PY_SSIZE_T_MAX, 1)];
    return py::str(py::str("set") + head.attr("upper")() + tail);
}

// obj.<name>, or a null object when looking it up fails for any reason.
py::object lookup(py::handle obj, py::handle name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r) PyErr_Clear();
    return py::reinterpret_steal<py::object>(r);
}

py::object create_widget(const Args& a) {
    py::handle cls = a[0], init_args = a.get("init_args"), init_kwargs = a.get("init_kwargs");
    require_exact_or_none(init_args, tuple_type(), "init_args");
    require_exact_or_none(init_kwargs, dict_type(), "init_kwargs");
    py::tuple args =
        init_args.is_none() ? py::tuple() : py::reinterpret_borrow<py::tuple>(init_args);
    py::dict kwargs;
    if (!init_kwargs.is_none())
        kwargs = py::reinterpret_borrow<py::dict>(init_kwargs).attr("copy")();
    PyObject* made = PyObject_Call(cls.ptr(), args.ptr(), kwargs.size() ? kwargs.ptr() : nullptr);
    if (!made) throw py::error_already_set();
    py::object widget = py::reinterpret_steal<py::object>(made);
    for (auto item : a.kwargs()) widget.attr(setter_name(item.first))(item.second);
    return widget;
}

// A value that is not finite (NaN, an infinity), which a spin box cannot
// hold, reads as the special value text "nan", "inf" or "-inf" with the
// prefix and suffix, the spin box at its minimum; the editor's value is the
// held value while that holds. Any other value, set or entered, ends it.
// While the user types, the special value text stays until editing finishes
// (clearing it redraws the text being typed); typing the minimum itself ends
// it then.
constexpr const char* kHeld = "_held";    // the value that is not finite, or none
constexpr const char* kTyped = "_typed";  // what the user last typed, or none

py::object spin_of(py::handle self) { return self.attr("valueSpinBox"); }

bool holding(py::handle self) { return !self.attr(kHeld).is_none(); }

bool holds_special(py::handle self) {
    if (!holding(self)) return false;
    py::object spin = spin_of(self);
    return spin.attr("value")().equal(spin.attr("minimum")());
}

py::object value_of(py::handle self) {
    if (holds_special(self)) return self.attr(kHeld);
    return spin_of(self).attr("value")();
}

void notify(py::handle self) { self.attr("valueChanged").attr("emit")(value_of(self)); }

// What the spin box shows for the held value: the prefix, "nan", "inf" or
// "-inf", the suffix.
void show_held(py::handle self) {
    py::object spin = spin_of(self);
    double held = to_double(self.attr(kHeld));
    const char* text = std::isnan(held) ? "nan" : held > 0 ? "inf" : "-inf";
    spin.attr("setSpecialValueText")(spin.attr("prefix")() + py::str(text) + spin.attr("suffix")());
}

void enter_special(py::handle self, double value) {
    py::object spin = spin_of(self);
    self.attr(kHeld) = value;
    self.attr(kTyped) = py::none();
    show_held(self);
    spin.attr("setValue")(spin.attr("minimum")());
}

void leave_special(py::handle self) {
    self.attr(kHeld) = py::none();
    spin_of(self).attr("setSpecialValueText")("");
}

// Whether `text` is a number the spin box accepts (its special value text is not).
bool accepts_number(py::handle spin, py::handle text) {
    if (text.equal(spin.attr("specialValueText")())) return false;
    py::object state = spin.attr("validate")(text, 0);
    if (py::isinstance<py::tuple>(state)) state = state[py::int_(0)];
    return state.equal(py::type::handle_of(state).attr("Acceptable"));
}

// The spin box's value-changed signal, passed on as the editor's.
void spin_value_changed(py::handle self, py::handle value) {
    if (holding(self)) {
        py::object spin = spin_of(self);
        if (py::reinterpret_borrow<py::object>(value).equal(spin.attr("minimum")())) return;
        self.attr(kHeld) = py::none();
        if (self.attr(kTyped).is_none()) spin.attr("setSpecialValueText")("");
    }
    self.attr("valueChanged").attr("emit")(value);
}

void editing_finished(py::handle self) {
    py::object typed = self.attr(kTyped);
    self.attr(kTyped) = py::none();
    if (typed.is_none()) return;
    if (!holding(self)) {
        spin_of(self).attr("setSpecialValueText")("");
    } else if (accepts_number(spin_of(self), typed)) {
        leave_special(self);
        notify(self);
    }
}

// A value set through the editor is kept as given, with what the spin box
// showed of it; while the spin box still shows that, an option that changes
// its range, decimals, prefix or suffix re-applies the value.
constexpr const char* kGiven = "_given";

void remember(py::handle self, double value) {
    self.attr(kGiven) = py::make_tuple(value, spin_of(self).attr("value")());
}

// Whether two values that are not finite read the same (NaN reads as NaN).
bool same_special(double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; }

void set_value(py::handle self, double value) {
    bool was_special = holds_special(self);
    if (!std::isfinite(value)) {
        bool same = was_special && same_special(to_double(self.attr(kHeld)), value);
        enter_special(self, value);
        remember(self, value);
        if (!same) notify(self);
        return;
    }
    py::object spin = spin_of(self);
    if (holding(self)) leave_special(self);
    self.attr(kTyped) = py::none();
    py::object before = spin.attr("value")();
    spin.attr("setValue")(value);
    if (was_special && spin.attr("value")().equal(before)) notify(self);
    remember(self, value);
}

void apply_to_spin_box(py::handle self, py::handle spin, py::handle setter, py::handle value) {
    py::object given = py::getattr(self, kGiven, py::none());
    bool intact = false;
    if (!given.is_none())
        intact = std::isfinite(to_double(given[py::int_(0)]))
                     ? spin.attr("value")().equal(given[py::int_(1)])
                     : holds_special(self);
    setter(value);
    if (intact) set_value(self, to_double(given[py::int_(0)]));
}

void set_options(py::handle self, const py::dict& options) {
    py::object spin = self.attr("valueSpinBox");
    for (auto item : options) {
        py::str name = setter_name(item.first);
        if (py::object setter = lookup(self, name)) {
            setter(item.second);
        } else if (py::object setter = lookup(spin, name)) {
            apply_to_spin_box(self, spin, setter, item.second);
        } else if (py::object setter = lookup(self.attr("label"), name)) {
            setter(item.second);
        } else {
            py::object text = self.attr("tr")("FieldEditor has no attribute");
            raise(PyExc_AttributeError,
                  std::string(py::str(text)) + " " + std::string(py::str(item.first)));
        }
    }
}

// The spin box's value, its typing and the end of its editing reach the
// editor through slots that hold it weakly.
void connect_spin_box(const py::module_& m, py::handle self, py::handle spin) {
    std::string mod = module_name(m);
    auto connect = [&](py::handle signal, const char* name, Sig sig,
                       std::function<void(py::handle, const Args&)> body) {
        signal.attr("connect")(weak_slot(mod, std::string("FieldEditor.__init__.") + name, self,
                                         std::move(sig), std::move(body)));
    };
    connect(spin.attr("valueChanged"), "value_changed", Sig().arg("value"),
            [](py::handle editor, const Args& a) { spin_value_changed(editor, a.get("value")); });
    connect(spin.attr("lineEdit")().attr("textEdited"), "text_edited", Sig().arg("text"),
            [](py::handle editor, const Args& a) {
                if (holding(editor)) editor.attr(kTyped) = a.get("text");
            });
    connect(spin.attr("editingFinished"), "editing_finished", Sig(),
            [](py::handle editor, const Args&) { editing_finished(editor); });
}

// The three slots of the Set/Unset button, in the order they run on a click.
// They hold the editor and the button weakly, as a connection does its receiver.
void connect_button(const py::module_& m, py::handle self, py::handle button) {
    py::object button_ref = py::module_::import("weakref").attr("ref")(button);
    std::string mod = module_name(m);
    auto slot = [&](const char* name, std::function<void(py::handle, py::handle)> body) {
        auto run = [button_ref, body](py::handle editor, const Args&) {
            py::object button = button_ref();
            if (!button.is_none()) body(editor, button);
        };
        py::object fn =
            weak_slot(mod, std::string("FieldEditor.__init__.") + name, self, Sig().varargs(), run);
        button.attr("clicked").attr("connect")(fn);
    };
    slot("toggle_text", [](py::handle editor, py::handle button) {
        py::object set = editor.attr("tr")("Set");
        bool is_set = button.attr("text")().equal(set);
        button.attr("setText")(is_set ? editor.attr("tr")("Unset") : set);
    });
    slot("switch_value", [](py::handle editor, py::handle) {
        py::object spin = editor.attr("valueSpinBox");
        spin.attr("setEnabled")(!py::bool_(spin.attr("isEnabled")()));
    });
    slot("notify", [](py::handle editor, py::handle) { notify(editor); });
}

// FieldEditor.__init__: the label, the spin box (of class SpinBox) and, unless
// `enabled` is None, the Set/Unset button, in one row.
void init(const State& s, const Args& a) {
    py::handle self = a[0], name = a.get("name"), enabled = a.get("enabled");
    require_exact(name, str_type(), "name");
    double value = to_double(a.get("value"));
    py::object init = super_attr(s.cls, self, "__init__");
    call_unpacked(init, py::make_tuple(a.get("parent")) + a.varargs(), a.kwargs());
    self.attr("name") = name;

    // Read at the call, as the published globals of a Python module are.
    py::object factory = global(s.m, "create_widget");
    py::object widgets = global(s.m, "QtWidgets");
    py::object label = factory(widgets.attr("QLabel"), py::arg("text") = name);
    self.attr("label") = label;
    label.attr("setMinimumWidth")(40);

    // Any double fits until the caller sets a range.
    const double widest = std::numeric_limits<double>::max();
    py::dict options;
    options["minimum"] = -widest;
    options["maximum"] = widest;
    if (std::isfinite(value)) options["value"] = value;
    py::object spin = call_unpacked(factory, py::make_tuple(a.get("SpinBox")), options);
    self.attr("valueSpinBox") = spin;
    self.attr(kHeld) = py::none();
    self.attr(kTyped) = py::none();
    if (!std::isfinite(value)) enter_special(self, value);
    remember(self, value);
    connect_spin_box(s.m, self, spin);

    py::object layout = widgets.attr("QHBoxLayout")(self);
    layout.attr("addWidget")(label, 0);
    layout.attr("addWidget")(spin, 1);
    if (enabled.is_none()) return;

    spin.attr("setEnabled")(enabled);
    py::object text =
        self.attr("tr")(py::bool_(py::reinterpret_borrow<py::object>(enabled)) ? "Unset" : "Set");
    py::object button = factory(widgets.attr("QPushButton"), py::arg("text") = text);
    connect_button(s.m, self, button);
    layout.attr("addWidget")(button, 0);
}

void build(py::module_& m) {
    m.attr("QtCore") = py::module_::import("qtpy.QtCore");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");
    py::object widgets = m.attr("QtWidgets");

    auto st = std::make_shared<State>();
    st->m = m;
    def(m, "create_widget", nullptr,
        Sig().arg("cls").arg("init_args", py::none()).arg("init_kwargs", py::none()).varkw(),
        create_widget);
    ClassBuilder b(m, "FieldEditor",
                   py::make_tuple(widgets.attr("QWidget"), m.attr("QtCore").attr("QObject")));
    b.attr("valueChanged",
           m.attr("QtCore").attr("Signal")(py::module_::import("builtins").attr("float")));

    b.method("__init__", nullptr,
             Sig()
                 .arg("self")
                 .arg("name")
                 .arg("value")
                 .arg("enabled", py::none())
                 .arg("parent", py::none())
                 .varargs()
                 .kwonly("SpinBox", widgets.attr("QDoubleSpinBox"))
                 .varkw(),
             [st](const Args& a) -> py::object {
                 init(*st, a);
                 return py::none();
             });

    b.method("value", nullptr, Sig().arg("self"),
             [](const Args& a) -> py::object { return value_of(a[0]); });
    b.method("setValue", nullptr, Sig().arg("self").arg("value"), [](const Args& a) -> py::object {
        set_value(a[0], to_double(a.get("value")));
        return py::none();
    });
    b.method("isEnabled", nullptr, Sig().arg("self"), [](const Args& a) -> py::object {
        return a[0].attr("valueSpinBox").attr("isEnabled")();
    });
    b.method("setOptions", nullptr, Sig().arg("self").varkw("options"),
             [](const Args& a) -> py::object {
                 set_options(a[0], a.kwargs());
                 return py::none();
             });
    st->cls = b.build();
}

}  // namespace

PYBIND11_MODULE(fieldeditor, m) { build(m); }
