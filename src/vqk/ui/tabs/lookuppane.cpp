// vqk.ui.tabs.lookuppane: the query tab. Input parameters prefilled from the
// database, the neural-network prediction as read-only rows, and the
// joint-distribution prediction handed to the console as context and code.
#include <vqkrt/runtime.hpp>

#include "panes.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace vqkrt;
using namespace vqktabs;

namespace {

constexpr int kBusyWidth = 120;
constexpr const char* kTemplate = "jointdist.py.in";
constexpr const char* kScientific = "scientific";

struct State {
    py::module_ m;
    py::object cls;            // LookupPane
    py::object warnings_hook;  // the hook before warnings.showwarning, once made
    py::dict recording;        // thread ident -> the warnings kept on that thread
};

std::string tr(py::handle self, const char* text) { return py::str(self.attr("tr")(text)); }

py::object database(py::handle self) { return self.attr("io").attr("database"); }

// "<heading> 95% CI \n(lb=..., ub=..., median=...)" of one distribution
// result; its field `mean` holds the median.
std::string interval_text(py::handle self, const char* heading, py::handle dist) {
    return tr(self, heading) + " 95% CI \n(" + tr(self, "lb") + "=" +
           formatted(dist.attr("lb"), ".2f") + ", " + tr(self, "ub") + "=" +
           formatted(dist.attr("ub"), ".2f") + ", " + tr(self, "median") + "=" +
           formatted(dist.attr("mean"), ".2f") + ")";
}

// Takes `editor` out of the widget tree at once; Qt frees it later.
void detach(py::handle editor) {
    editor.attr("setParent")(py::none());
    editor.attr("deleteLater")();
}

void take_row(py::handle list, py::handle row) {
    py::object editor = list.attr("itemWidget")(list.attr("item")(row));
    list.attr("takeItem")(row);
    if (!editor.is_none()) detach(editor);
}

void clear_rows(py::handle list) {
    std::vector<py::object> editors;
    int count = list.attr("count")().cast<int>();
    for (int row = 0; row < count; ++row) {
        py::object editor = list.attr("itemWidget")(list.attr("item")(row));
        if (!editor.is_none()) editors.push_back(editor);
    }
    list.attr("clear")();
    for (const auto& editor : editors) detach(editor);
}

void append_row(const State& st, py::handle list, py::handle editor) {
    list.attr("setItemWidget")(append_row_item(st.m, list), editor);
}

// The row editor of database variable `key` with `value` (the database mean
// when null): statistics tooltip, the variable's decimals and its unit as
// suffix. A variable shown in scientific notation gets the scientific spin
// box, which takes no decimals. No row is touched, so a failure here leaves
// the list as it was.
py::object make_editor(const State& st, py::handle self, py::handle list, py::handle key,
                       py::handle value) {
    py::object db = database(self);
    std::vector<py::object> stats = unpack(db.attr("describe")(key), 5);
    py::str tooltip = statistics_tooltip(self, stats);
    py::object variable = db.attr("inputs")[key];
    py::object decimals = variable.attr("decimals");
    bool scientific =
        py::isinstance<py::str>(decimals) && py::str(decimals).equal(py::str(kScientific));
    py::object shown = value ? py::reinterpret_borrow<py::object>(value) : stats[0];
    py::object spin_class = scientific ? st.m.attr("ScientificDoubleSpinBox")
                                       : st.m.attr("QtWidgets").attr("QDoubleSpinBox");
    py::object editor =
        st.m.attr("FieldEditor")(key, shown, py::none(), list, py::arg("SpinBox") = spin_class);
    // The key shows whole (sigma_v and sigma_p differ only at the end): in a
    // narrow list the spin box gives way.
    py::object label = editor.attr("label");
    label.attr("setMinimumWidth")(std::max(label.attr("minimumWidth")().cast<int>(),
                                           label.attr("sizeHint")().attr("width")().cast<int>()));
    try {
        py::dict options;
        options["toolTip"] = tooltip;
        if (!scientific) options["decimals"] = decimals;
        options["suffix"] = py::str(" ") + variable.attr("unit");
        call_unpacked(editor.attr("setOptions"), options);
    } catch (...) {
        detach(editor);
        throw;
    }
    return editor;
}

// The rows of the last neural-network answer are current only for the inputs
// they were predicted from: an input row added, removed or changed, or a
// prediction that fails, greys them and says so in their tooltip.
void mark_ann_outdated(py::handle self) {
    py::object list = self.attr("annOutputListWidget");
    int count = list.attr("count")().cast<int>();
    for (int row = 0; row < count; ++row) {
        py::object editor = list.attr("itemWidget")(list.attr("item")(row));
        if (editor.is_none() || !py::bool_(editor.attr("isEnabled")())) continue;
        editor.attr("setEnabled")(false);
        editor.attr("setToolTip")(
            self.attr("tr")("Out of date: predicted from other inputs than the current ones") +
            py::str("\n") + editor.attr("toolTip")());
        editor.attr("valueSpinBox").attr("setStyleSheet")("");
    }
}

// The equations of the neural-network predictor by output key.
py::dict ann_equations(py::handle self) {
    py::object settings = py::getattr(database(self), "ann", py::none());
    if (settings.is_none()) return py::dict();
    return py::dict(settings.attr("equations"));
}

// A neural-network row computed from an input outside the database's minimum
// to maximum of that key: the warning colour, and a tooltip line per input.
void mark_extrapolated(py::handle self, py::handle inputs) {
    constexpr const char* kWarningColour = "color: #b35900";
    py::object db = database(self), list = self.attr("annOutputListWidget");
    py::dict equations = ann_equations(self);
    auto g = [](double v) { return format_value(py::float_(v), "g"); };
    // Each input's database range, read once for all rows.
    std::map<std::string, std::pair<double, double>> ranges;
    auto range = [&](py::handle name) {
        auto found = ranges.find(py::str(name));
        if (found != ranges.end()) return found->second;
        std::vector<py::object> stats = unpack(db.attr("describe")(name), 5);
        return ranges[py::str(name)] = {to_double(stats[1]), to_double(stats[2])};
    };
    int count = list.attr("count")().cast<int>();
    for (int row = 0; row < count; ++row) {
        py::object editor = list.attr("itemWidget")(list.attr("item")(row));
        if (editor.is_none() || !equations.contains(editor.attr("name"))) continue;
        py::list lines;
        for (py::handle name : equations[editor.attr("name")].attr("inputs")) {
            if (!inputs.contains(name)) continue;
            double value = to_double(inputs[name]);
            auto [lo, hi] = range(name);
            if (value < lo || value > hi)
                lines.append(
                    self.attr("tr")(
                            "Extrapolated: {0} = {1} lies outside its database range {2} to {3}")
                        .attr("format")(name, g(value), g(lo), g(hi)));
        }
        if (!py::len(lines)) continue;
        lines.append(editor.attr("toolTip")());
        editor.attr("setToolTip")(py::str("\n").attr("join")(lines));
        editor.attr("valueSpinBox").attr("setStyleSheet")(kWarningColour);
    }
}

// Why a neural-network prediction from `inputs` gives nothing: what each
// equation of a parameter that is no input needs, or that none is left.
std::string nothing_to_predict(py::handle self, py::handle inputs) {
    py::list lines;
    for (auto item : ann_equations(self)) {
        if (inputs.contains(item.first)) continue;
        lines.append(py::str(item.first) + py::str(": ") +
                     py::str(joined(item.second.attr("inputs"))));
    }
    if (!py::len(lines))
        return tr(
            self,
            "Every parameter that an ANN equation gives is an input: nothing is left to predict");
    return tr(self,
              "No ANN equation can be computed from the given inputs. Each one needs all of these:") +
           "\n" + std::string(py::str(py::str("\n").attr("join")(lines)));
}

py::object predict_ann(py::handle self) {
    py::object values = self.attr("inputs")();
    mark_ann_outdated(self);
    py::object outputs = call_unpacked(self.attr("ann").attr("predict"), values);
    if (PyDict_Check(outputs.ptr()) && !py::len(outputs)) {
        clear_rows(self.attr("annOutputListWidget"));
        self.attr("_showWarning")(nothing_to_predict(self, values));
        return py::none();
    }
    self.attr("setANNOutputs")(outputs);
    mark_extrapolated(self, values);
    return py::none();
}

py::object add_input_property(const State& st, py::handle self) {
    py::object combo = self.attr("inputPropertyComboBox");
    py::object key = combo.attr("currentText")();
    if (!py::list(database(self).attr("keys")).contains(key)) {
        st.m.attr("QtWidgets")
            .attr("QMessageBox")
            .attr("warning")(self, tr(self, "Error"), tr(self, "All parameters have been added"));
        return py::none();
    }
    py::object list = self.attr("inputListWidget");
    py::object editor = make_editor(st, self, list, key, py::handle());
    append_row(st, list, editor);
    st.cls.attr("inputKeys").attr("append")(key);
    combo.attr("removeItem")(combo.attr("currentIndex")());
    self.attr("updateJointdistOutputProperty")();
    editor.attr("valueChanged")
        .attr("connect")(weak_slot(module_name(st.m), "LookupPane.addInputProperty.outdate", self,
                                   Sig().arg("value"),
                                   [](py::handle pane, const Args&) { mark_ann_outdated(pane); }));
    mark_ann_outdated(self);
    return py::none();
}

py::object delete_input_property(const State& st, py::handle self) {
    py::object list = self.attr("inputListWidget");
    py::object combo = self.attr("inputPropertyComboBox");
    py::object keys = st.cls.attr("inputKeys");
    py::list selected(list.attr("selectedItems")());
    for (py::handle item : selected) {
        py::object row = list.attr("row")(item);
        combo.attr("addItem")(keys[row]);
        keys.attr("pop")(row);
        take_row(list, row);
    }
    self.attr("updateJointdistOutputProperty")();
    if (py::len(selected)) mark_ann_outdated(self);
    return py::none();
}

// The outputs offered are the keys that are no input; the choice stays while
// it is offered.
py::object update_jointdist_output_property(const State& st, py::handle self) {
    py::object combo = self.attr("jointdistOutputPropertyComboBox");
    py::object chosen = combo.attr("currentText")();
    combo.attr("clear")();
    py::object inputs = st.cls.attr("inputKeys");
    py::list outputs;
    for (py::handle key : database(self).attr("keys"))
        if (!inputs.contains(key) && !outputs.contains(key)) outputs.append(key);
    combo.attr("addItems")(outputs);
    if (outputs.contains(chosen)) combo.attr("setCurrentIndex")(outputs.attr("index")(chosen));
    return py::none();
}

py::object set_ann_outputs(const State& st, py::handle self, py::handle outputs) {
    require_exact(outputs, dict_type(), "outputs");
    py::object list = self.attr("annOutputListWidget");
    std::vector<py::object> editors;
    try {
        for (auto item : py::reinterpret_borrow<py::dict>(outputs)) {
            editors.push_back(make_editor(st, self, list, item.first, item.second));
            editors.back().attr("valueSpinBox").attr("setReadOnly")(true);
        }
    } catch (...) {
        for (const auto& editor : editors) detach(editor);
        throw;
    }
    clear_rows(list);
    for (const auto& editor : editors) append_row(st, list, editor);
    return py::none();
}

py::object inputs(const State& st, py::handle self) {
    py::dict out;
    for (py::handle editor :
         self.attr("inputListWidget").attr("findChildren")(st.m.attr("FieldEditor")))
        out[editor.attr("name")] = editor.attr("value")();
    return out;
}

// While joint-distribution predictions run, the Predict button is off and
// the busy indicator shows; the count is changed only in the GUI thread.
constexpr const char* kRunning = "_jointdistRunning";

void set_running(py::handle self, long running) {
    self.attr(kRunning) = running;
    self.attr("_jointdistPredictButton").attr("setEnabled")(running == 0);
    self.attr("_jointdistBusyIndicator").attr("setVisible")(running > 0);
}

long running(py::handle self) { return self.attr(kRunning).cast<long>(); }

py::object predict_jointdist(py::handle self) {
    py::object key = self.attr("jointdistOutputPropertyComboBox").attr("currentText")();
    py::object values = self.attr("inputs")();
    if (!py::len(key)) {  // every key is an input: no prediction to start
        self.attr("_showJointdistError")(tr(self, "No output parameter is left to predict"));
        return py::none();
    }
    set_running(self, running(self) + 1);
    try {
        self.attr("_predictJointdist")(key, values);
    } catch (...) {
        set_running(self, running(self) - 1);
        throw;
    }
    return py::none();
}

// What the user is told of a failed prediction: which output is missing from
// the prediction, else the error's message, with the notes that give its
// cause where the message itself is fixed.
std::string failure_text(py::handle self, py::error_already_set& e, py::handle missing) {
    if (missing)
        return tr(self, "The joint distribution gives no prediction for") + " " +
               std::string(py::str(missing));
    py::object value = e.value();
    std::string text = py::str(value);
    if (text.empty()) text = type_name(value);
    py::object notes = py::getattr(value, "__notes__", py::none());
    if (py::isinstance<py::list>(notes))
        for (py::handle note : notes) text += "\n" + std::string(py::str(note));
    return text;
}

// Reports the end of a prediction into the GUI thread: the failure first,
// when there is one. Nothing here hides the error being handled: a tab
// deleted meanwhile hears nothing.
void report_end(py::handle self, const std::function<std::string()>& failure = nullptr) {
    try {
        if (failure) self.attr("jointdistFailed").attr("emit")(py::str(failure()));
        self.attr("jointdistFinished").attr("emit")();
    } catch (py::error_already_set&) {
    }
}

// Warnings raised on a prediction worker are the tab's to show: a hook before
// warnings.showwarning keeps those of a recording thread in that thread's
// list and passes every other one on. The hook is put back in front whenever
// something replaced it; it never restores anything itself, so it cannot
// undo another thread's change.
void ensure_warnings_hook(State& st) {
    py::object warnings = py::module_::import("warnings");
    py::object current = warnings.attr("showwarning");
    if (st.warnings_hook && current.is(st.warnings_hook)) return;
    py::dict recording = st.recording;
    st.warnings_hook =
        make_function(module_name(st.m), "LookupPane._showwarning", nullptr,
                      Sig()
                          .arg("message")
                          .arg("category")
                          .arg("filename")
                          .arg("lineno")
                          .arg("file", py::none())
                          .arg("line", py::none()),
                      [recording, current](const Args& a) -> py::object {
                          py::int_ thread(PyThread_get_thread_ident());
                          if (recording.contains(thread)) {
                              recording[thread].attr("append")(py::str(a.get("message")));
                              return py::none();
                          }
                          return current(a.get("message"), a.get("category"), a.get("filename"),
                                         a.get("lineno"), a.get("file"), a.get("line"));
                      });
    warnings.attr("showwarning") = st.warnings_hook;
}

// Runs `work` with the warnings of this thread kept; then hands them to the
// GUI thread (jointdistWarned), also when `work` fails. As in report_end, a
// tab deleted meanwhile hears nothing and hides no error.
py::object with_warnings_shown(State& st, py::handle self,
                               const std::function<py::object()>& work) {
    ensure_warnings_hook(st);
    py::int_ thread(PyThread_get_thread_ident());
    st.recording[thread] = py::list();
    auto report = [&] {
        py::object kept = st.recording.attr("pop")(thread, py::list());
        if (!py::len(kept)) return;
        try {
            self.attr("jointdistWarned").attr("emit")(py::str("\n").attr("join")(kept));
        } catch (py::error_already_set&) {
        }
    };
    py::object result;
    try {
        result = work();
    } catch (...) {
        report();
        throw;
    }
    report();
    return result;
}

// The worker part: runs on a worker thread and touches no widget.
py::object predict_on_worker(State& st, py::handle self, py::handle key, py::handle values) {
    bool missing = false;
    try {
        py::object results = with_warnings_shown(st, self, [&] {
            return call_unpacked(self.attr("jointdist").attr("predict"), values);
        });
        missing = !results.contains(key);
        py::object result = results[key];
        py::object unit = database(self).attr("inputs")[key].attr("unit");
        py::dict fields;
        fields["xlabel"] = py::str(key) + py::str(" (") + unit + py::str(")");
        fields["ylabel"] = py::str(tr(self, "Probability density function (PDF)"));
        fields["label_unconditional_pdf"] = py::str(tr(self, "Unconditional PDF"));
        fields["label_unconditional_bounds"] =
            py::str(interval_text(self, "Unconditional", result.attr("unconditioning")));
        fields["label_unconditional_mean"] = py::str("");
        fields["label_conditional_pdf"] = py::str(tr(self, "Conditional PDF"));
        fields["label_conditional_bounds"] =
            py::str(interval_text(self, "Conditional", result.attr("conditioning")));
        fields["label_conditional_mean"] = py::str("");
        py::dict context;
        context["result"] = result;
        context["props"] = call_unpacked(st.m.attr("FigureProperties"), fields);
        self.attr("contextAwaited").attr("emit")(context);
        py::object code = st.m.attr("getTemplate")(kTemplate, py::arg("encoding") = "utf-8-sig");
        self.attr("codeAwaited").attr("emit")(code);
    } catch (py::error_already_set& e) {
        report_end(self, [&] { return failure_text(self, e, missing ? key : py::handle()); });
        throw;
    } catch (std::exception& e) {
        report_end(self, [&] { return std::string(e.what()); });
        throw;
    }
    report_end(self);
    return py::none();
}

py::object show_message(const State& st, py::handle self, const char* title, py::handle message) {
    st.m.attr("QtWidgets").attr("QMessageBox").attr("warning")(self, tr(self, title), message);
    return py::none();
}

// What a prediction warned of, in a box over the tab that leaves the window
// working: it arrives while the figure is being drawn.
py::object show_prediction_warning(const State& st, py::handle self, py::handle message) {
    py::object box_class = st.m.attr("QtWidgets").attr("QMessageBox");
    py::object box = box_class(box_class.attr("Icon").attr("Warning"), tr(self, "Warning"), message,
                               box_class.attr("StandardButton").attr("Ok"), self);
    box.attr("setModal")(false);
    box.attr("setAttribute")(
        st.m.attr("QtCore").attr("Qt").attr("WidgetAttribute").attr("WA_DeleteOnClose"));
    box.attr("show")();
    return py::none();
}

py::object end_jointdist_prediction(py::handle self) {
    set_running(self, std::max(running(self) - 1, 0L));
    return py::none();
}

// Builds the two panes; widgets are made without a parent and come under the
// tab through the layouts.
void construct(const State& st, py::handle self) {
    py::object w = st.m.attr("QtWidgets");
    py::object policy = w.attr("QSizePolicy").attr("Policy");
    auto button = [&](const char* text, const char* slot) {
        py::object b = w.attr("QPushButton")(tr(self, text));
        b.attr("clicked").attr("connect")(self.attr(slot));
        return b;
    };

    py::object combo = w.attr("QComboBox")();
    combo.attr("addItems")(database(self).attr("keys"));
    self.attr("inputPropertyComboBox") = combo;
    py::object add = button("Add parameter", "addInputProperty");
    py::object remove = button("Delete parameter", "deleteInputProperty");
    py::object input_label = w.attr("QLabel")(tr(self, "Input parameters"));
    py::object h_layout = w.attr("QHBoxLayout")();
    h_layout.attr("addWidget")(combo, 1);
    h_layout.attr("addWidget")(add, 0);
    h_layout.attr("addWidget")(remove, 0);

    py::object input_list = w.attr("QListWidget")();
    self.attr("inputListWidget") = input_list;
    input_list.attr("itemChanged").attr("connect")(self.attr("updateJointdistOutputProperty"));

    py::object ann_label = w.attr("QLabel")(tr(self, "ANN prediction results"));
    ann_label.attr("setWordWrap")(true);
    py::object ann_predict = button("Predict", "predictANN");
    py::object ann_layout = w.attr("QHBoxLayout")();
    ann_layout.attr("addWidget")(ann_label, 1);
    ann_layout.attr("addWidget")(ann_predict, 0);
    py::object ann_list = w.attr("QListWidget")();
    self.attr("annOutputListWidget") = ann_list;

    py::object io_layout = w.attr("QVBoxLayout")();
    io_layout.attr("addWidget")(input_label, 0);
    io_layout.attr("addLayout")(h_layout);
    io_layout.attr("addWidget")(input_list, 2);
    io_layout.attr("addLayout")(ann_layout);
    io_layout.attr("addWidget")(ann_list, 1);

    py::object jointdist_label = w.attr("QLabel")(tr(self, "Jointdist prediction results"));
    self.attr("jointdistOutputPropertyComboBox") = w.attr("QComboBox")();
    self.attr("updateJointdistOutputProperty")();
    py::object jointdist_predict = button("Predict", "predictJointdist");
    py::object busy = w.attr("QProgressBar")();
    busy.attr("setRange")(0, 0);
    busy.attr("setTextVisible")(false);
    busy.attr("setMaximumWidth")(kBusyWidth);
    busy.attr("setToolTip")(tr(self, "Predicting..."));
    self.attr("_jointdistPredictButton") = jointdist_predict;
    self.attr("_jointdistBusyIndicator") = busy;
    set_running(self, 0);
    py::object frame = st.m.attr("PageFrame")();
    self.attr("pageFrame") = frame;

    py::object jointdist_h = w.attr("QHBoxLayout")();
    jointdist_h.attr("addWidget")(jointdist_label, 0);
    jointdist_h.attr("addWidget")(self.attr("jointdistOutputPropertyComboBox"), 0);
    jointdist_h.attr("addWidget")(jointdist_predict, 0);
    jointdist_h.attr("addWidget")(busy, 0);
    jointdist_h.attr("addSpacerItem")(
        w.attr("QSpacerItem")(0, 0, policy.attr("Expanding"), policy.attr("Minimum")));
    py::object jointdist_v = w.attr("QVBoxLayout")();
    jointdist_v.attr("addLayout")(jointdist_h);
    jointdist_v.attr("addWidget")(frame, 0);

    py::object input_widget = w.attr("QWidget")();
    input_widget.attr("setLayout")(io_layout);
    input_widget.attr("setSizePolicy")(policy.attr("Minimum"), policy.attr("Preferred"));
    py::object output_widget = w.attr("QWidget")();
    output_widget.attr("setLayout")(jointdist_v);

    py::object splitter = w.attr("QSplitter")();
    splitter.attr("addWidget")(input_widget);
    splitter.attr("addWidget")(output_widget);
    splitter.attr("setStretchFactor")(0, 0);
    splitter.attr("setStretchFactor")(1, 1);
    w.attr("QHBoxLayout")(self).attr("addWidget")(splitter);

    self.attr("jointdistFailed").attr("connect")(self.attr("_showJointdistError"));
    self.attr("jointdistWarned").attr("connect")(self.attr("_showJointdistWarning"));
    self.attr("jointdistFinished").attr("connect")(self.attr("_endJointdistPrediction"));
}

void build(py::module_& m) {
    m.attr("QtCore") = py::module_::import("qtpy.QtCore");
    m.attr("QtWidgets") = py::module_::import("qtpy.QtWidgets");
    m.attr("execute_in_thread") = py::module_::import("vqk.decorators").attr("execute_in_thread");
    m.attr("FigureProperties") = py::module_::import("vqk.figure").attr("FigureProperties");
    m.attr("VQKIO") = py::module_::import("vqk.io").attr("VQKIO");
    py::module_ models = py::module_::import("vqk.models");
    m.attr("ANN") = models.attr("ANN");
    m.attr("Jointdist") = models.attr("Jointdist");
    m.attr("Model") = models.attr("Model");
    m.attr("getTemplate") = py::module_::import("vqk.ui.resource").attr("getTemplate");
    py::module_ widgets = py::module_::import("vqk.ui.widgets");
    m.attr("FieldEditor") = widgets.attr("FieldEditor");
    m.attr("PageFrame") = widgets.attr("PageFrame");
    m.attr("ScientificDoubleSpinBox") = widgets.attr("ScientificDoubleSpinBox");

    auto st = std::make_shared<State>();
    st->m = m;
    py::object Signal = m.attr("QtCore").attr("Signal");
    py::object builtins = py::module_::import("builtins");
    ClassBuilder b(
        m, "LookupPane",
        py::make_tuple(m.attr("QtWidgets").attr("QWidget"), m.attr("QtCore").attr("QObject")));
    b.doc("Widget for displaying query properties.");
    // Class-level, so shared by every LookupPane: the keys of the input rows, in order.
    b.attr("inputKeys", py::list());
    // The context goes as the dict itself: a dict signal would pass a copy
    // through a QVariantMap, with its keys sorted.
    b.attr("codeAwaited", Signal(builtins.attr("str")));
    b.attr("contextAwaited", Signal(builtins.attr("object")));
    // From the prediction worker into the GUI thread: the message of a failed
    // prediction, and the end of each prediction.
    b.attr("jointdistFailed", Signal(builtins.attr("str")));
    b.attr("jointdistFinished", Signal());
    // From the prediction worker: what the prediction warned of.
    b.attr("jointdistWarned", Signal(builtins.attr("str")));

    b.method("__init__", nullptr,
             Sig().arg("self").arg("model").arg("parent", py::none()).varargs().varkw(),
             [st](const Args& a) -> py::object {
                 py::handle self = a[0];
                 py::object init = super_attr(st->cls, self, "__init__");
                 call_unpacked(init, py::make_tuple(a.get("parent")) + a.varargs(), a.kwargs());
                 self.attr("model") = a.get("model");
                 construct(*st, self);
                 return py::none();
             });

    model_properties(b);

    b.method("addInputProperty", nullptr, Sig().arg("self"),
             [st](const Args& a) { return add_input_property(*st, a[0]); });
    b.method("deleteInputProperty", nullptr, Sig().arg("self"),
             [st](const Args& a) { return delete_input_property(*st, a[0]); });
    b.method("updateJointdistOutputProperty", nullptr, Sig().arg("self"),
             [st](const Args& a) { return update_jointdist_output_property(*st, a[0]); });
    b.method("setANNOutputs", "Set the output values.", Sig().arg("self").arg("outputs"),
             [st](const Args& a) { return set_ann_outputs(*st, a[0], a.get("outputs")); });
    b.method("inputs", nullptr, Sig().arg("self"),
             [st](const Args& a) { return inputs(*st, a[0]); });
    b.method("predictANN", "Predict the properties by ANN.", Sig().arg("self"),
             [](const Args& a) { return predict_ann(a[0]); });
    b.method("predictJointdist", "Predict the properties by Jointdist.", Sig().arg("self"),
             [](const Args& a) { return predict_jointdist(a[0]); });
    b.attr("_predictJointdist",
           m.attr("execute_in_thread")(
               b.function("_predictJointdist", nullptr, Sig().arg("self").arg("key").arg("inputs"),
                          [st](const Args& a) {
                              return predict_on_worker(*st, a[0], a.get("key"), a.get("inputs"));
                          })));
    b.method("_showJointdistError", nullptr, Sig().arg("self").arg("message"),
             [st](const Args& a) { return show_message(*st, a[0], "Error", a.get("message")); });
    b.method("_showWarning", nullptr, Sig().arg("self").arg("message"),
             [st](const Args& a) { return show_message(*st, a[0], "Warning", a.get("message")); });
    b.method("_showJointdistWarning", nullptr, Sig().arg("self").arg("message"),
             [st](const Args& a) { return show_prediction_warning(*st, a[0], a.get("message")); });
    b.method("_endJointdistPrediction", nullptr, Sig().arg("self"),
             [](const Args& a) { return end_jointdist_prediction(a[0]); });
    st->cls = b.build();
}

}  // namespace

PYBIND11_MODULE(lookuppane, m) { build(m); }
