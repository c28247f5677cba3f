import inspect
import math
import subprocess
import sys
import threading
import warnings
from importlib.resources import files
from types import SimpleNamespace

import numpy as np
import pytest
from matplotlib.collections import PolyCollection
from qtpy import QtCore, QtWidgets

import vqk.io
import vqk.models
from vqk.figure import FigureProperties
from vqk.models import Model
from vqk.ui.resource import getTemplate
from vqk.ui.tabs.lookuppane import LookupPane
from vqk.ui.widgets import FieldEditor, ScientificDoubleSpinBox

SAMPLE = files("vqk") / "data" / "clay.json"
LEFT = QtCore.Qt.MouseButton.LeftButton


@pytest.fixture(scope="module")
def model():
    return Model.load(str(SAMPLE))


@pytest.fixture(autouse=True)
def input_keys():
    """The class-level input list, empty for each test and restored after it."""
    saved = list(LookupPane.inputKeys)
    LookupPane.inputKeys.clear()
    yield LookupPane.inputKeys
    LookupPane.inputKeys[:] = saved


@pytest.fixture
def make_tab(keep):
    return lambda model, *args, **kwargs: keep(LookupPane(model, *args, **kwargs))


@pytest.fixture
def tab(make_tab, model):
    return make_tab(model)


class Database:
    """A soil database with chosen statistics per key."""

    def __init__(self, stats, unit="kPa", decimals=2):
        self.stats = dict(stats)
        self.inputs = {k: SimpleNamespace(unit=unit, decimals=decimals) for k in self.stats}

    @property
    def keys(self):
        return list(self.stats)

    def describe(self, key):
        return self.stats[key]


class Jointdist:
    """A joint-distribution model answering with `results` (or raising
    `error`), each prediction once `gate` lets it pass; records how many
    predictions overlap."""

    def __init__(self, results=None, error=None):
        self.results, self.error = results or {}, error
        self.gate = threading.Semaphore(100)
        self.active = self.most = 0
        self.calls = []

    def predict(self, **inputs):
        self.active += 1
        self.most = max(self.most, self.active)
        self.calls.append(inputs)
        self.gate.acquire(timeout=10)
        self.active -= 1
        if self.error:
            raise self.error
        return dict(self.results)


def distribution(lb, ub, mean):
    return SimpleNamespace(lb=lb, ub=ub, mean=mean)


def result(lb=1.0, ub=3.0, mean=2.0):
    return SimpleNamespace(unconditioning=distribution(lb, ub, mean),
                           conditioning=distribution(lb + 0.5, ub - 0.5, mean))


def stand_in(database, jointdist=None, ann=None):
    return SimpleNamespace(io=SimpleNamespace(database=database), ann=ann, jointdist=jointdist)


class Console(QtCore.QObject):
    """Stands in for the console: records each push and execute with its thread."""

    def __init__(self, tab):
        super().__init__()
        self.calls = []
        tab.contextAwaited.connect(self.push)
        tab.codeAwaited.connect(self.execute)

    def push(self, context):
        self.calls.append(("push", context, threading.current_thread()))

    def execute(self, code):
        self.calls.append(("execute", code, threading.current_thread()))


@pytest.fixture
def console(keep):
    return lambda tab: keep(Console(tab))


def items(combo):
    return [combo.itemText(i) for i in range(combo.count())]


def editors(list_widget):
    return [list_widget.itemWidget(list_widget.item(i)) for i in range(list_widget.count())]


def button(tab, text, pane=None):
    return next(b for b in tab.findChildren(QtWidgets.QPushButton)
                if b.text() == text and (pane is None or b.parent() is pane))


def jointdist_button(tab):
    return button(tab, "Predict", pane=tab.pageFrame.parent())


def busy(tab):
    indicator = tab.findChild(QtWidgets.QProgressBar)
    shown = indicator.isVisibleTo(tab)
    assert shown is not jointdist_button(tab).isEnabled()
    return shown


def add(qtbot, tab, *keys):
    for key in keys:
        tab.inputPropertyComboBox.setCurrentText(key)
        qtbot.mouseClick(button(tab, "Add parameter"), LEFT)


def tooltip(stats):
    words = ["Mean", "Minimum", "Maximum", "Standard deviation", "Coefficient of variation"]
    return ", ".join(f"{w}: {v:.4f}" for w, v in zip(words, stats))


def test_construction_lays_out_both_panes(make_tab, model, keep):
    parent = keep(QtWidgets.QWidget())
    tab = make_tab(model=model, parent=parent)
    keys = model.io.database.keys
    assert tab.parent() is parent and tab.model is model
    assert (tab.io, tab.ann, tab.jointdist) == (model.io, model.ann, model.jointdist)
    with pytest.raises(AttributeError):
        tab.io = None
    assert items(tab.inputPropertyComboBox) == keys and tab.inputPropertyComboBox.currentIndex() == 0
    assert items(tab.jointdistOutputPropertyComboBox) == keys
    assert tab.inputListWidget.count() == tab.annOutputListWidget.count() == 0
    splitter = tab.findChild(QtWidgets.QSplitter)
    left, right = splitter.widget(0), splitter.widget(1)
    assert left.isAncestorOf(tab.inputListWidget) and left.isAncestorOf(tab.annOutputListWidget)
    assert tab.pageFrame.parent() is right and not tab.pageFrame.isWindow()
    assert tab.pageFrame.pageStack.count() == 0
    labels = {label.text() for label in tab.findChildren(QtWidgets.QLabel)}
    assert {"Input parameters", "ANN prediction results", "Jointdist prediction results"} <= labels
    assert sorted(b.text() for b in tab.findChildren(QtWidgets.QPushButton)) == [
        "Add parameter", "Delete parameter", "Predict", "Predict"]
    assert not busy(tab)


@pytest.mark.parametrize("name, cls", [("io", vqk.io.VQKIO), ("ann", vqk.models.ANN),
                                       ("jointdist", vqk.models.Jointdist)])
def test_the_model_properties_declare_their_classes(name, cls):
    getter = vars(LookupPane)[name].fget
    assert inspect.signature(getter).return_annotation is cls
    assert getter.__annotations__ == {"return": cls}


def test_wider_tab_widens_only_the_right_pane(tab):
    tab.resize(900, 500)
    tab.show()
    QtWidgets.QApplication.processEvents()
    splitter = tab.findChild(QtWidgets.QSplitter)
    before = splitter.sizes()
    tab.resize(1300, 500)
    QtWidgets.QApplication.processEvents()
    after = splitter.sizes()
    assert after[0] == before[0] and after[1] > before[1]


def test_adding_and_deleting_rows(qtbot, tab, model, input_keys):
    db = model.io.database
    keys = db.keys
    # Both means lie beyond a fresh spin box's 99.99.
    add(qtbot, tab, "qt", "sigma_p")
    rows = editors(tab.inputListWidget)
    assert [e.name for e in rows] == input_keys == ["qt", "sigma_p"]
    for editor in rows:
        stats = db.describe(editor.name)
        variable = db.inputs[editor.name]
        assert editor.value() == round(stats[0], variable.decimals) > 99.99
        assert editor.toolTip() == tooltip(stats)
        assert editor.valueSpinBox.suffix() == " kPa"
        assert editor.valueSpinBox.decimals() == variable.decimals
        assert not editor.valueSpinBox.isReadOnly()
    assert rows[0].valueSpinBox.text() == "763 kPa"
    assert tab.inputListWidget.item(0).sizeHint() == QtCore.QSize(100, 40)
    others = [k for k in keys if k not in ("qt", "sigma_p")]
    assert items(tab.inputPropertyComboBox) == items(tab.jointdistOutputPropertyComboBox) == others

    rows[0].setValue(900.0)
    rows[1].setValue(200.0)
    assert tab.inputs() == {"qt": 900.0, "sigma_p": 200.0}
    tab.inputListWidget.setCurrentRow(0)
    qtbot.mouseClick(button(tab, "Delete parameter"), LEFT)
    # Gone at once, before the event loop frees its editor.
    assert tab.inputs() == {"sigma_p": 200.0}
    assert [e.name for e in tab.inputListWidget.findChildren(FieldEditor)] == ["sigma_p"]
    assert input_keys == ["sigma_p"] and [e.name for e in editors(tab.inputListWidget)] == ["sigma_p"]
    assert items(tab.inputPropertyComboBox) == others + ["qt"]
    assert items(tab.jointdistOutputPropertyComboBox) == [k for k in keys if k != "sigma_p"]

    add(qtbot, tab, "qt")
    assert tab.inputs() == {"sigma_p": 200.0, "qt": 763.0}


def test_delete_without_selection_only_refreshes_the_outputs(qtbot, tab, input_keys):
    add(qtbot, tab, "LL")
    tab.jointdistOutputPropertyComboBox.setCurrentIndex(3)
    chosen = tab.jointdistOutputPropertyComboBox.currentText()
    tab.inputListWidget.clearSelection()
    qtbot.mouseClick(button(tab, "Delete parameter"), LEFT)
    assert input_keys == ["LL"] and tab.jointdistOutputPropertyComboBox.currentText() == chosen


def test_the_output_choice_stays_while_it_is_offered(qtbot, tab, model):
    outputs = tab.jointdistOutputPropertyComboBox
    outputs.setCurrentText("su")
    add(qtbot, tab, "qt", "LL")                 # adding what stands before it
    assert outputs.currentText() == "su"
    tab.inputListWidget.clearSelection()
    qtbot.mouseClick(button(tab, "Delete parameter"), LEFT)
    assert outputs.currentText() == "su"
    tab.inputListWidget.setCurrentRow(0)
    qtbot.mouseClick(button(tab, "Delete parameter"), LEFT)
    assert outputs.currentText() == "su" and items(outputs) == [k for k in model.io.database.keys
                                                                 if k != "LL"]
    add(qtbot, tab, "su")                       # no longer offered: the first entry
    assert outputs.currentIndex() == 0 and "su" not in items(outputs)


def test_row_names_show_whole_in_a_narrow_list(qtbot, make_tab, model, translate):
    # Short button texts (as in Chinese) make the left pane narrow.
    translate("LookupPane", {"Add parameter": "+", "Delete parameter": "-",
                             "ANN prediction results": "ANN"})
    tab = make_tab(model)
    for key in ("sigma_v", "sigma_p", "w"):
        tab.inputPropertyComboBox.setCurrentText(key)
        tab.addInputProperty()
    tab.resize(tab.minimumSizeHint())
    tab.show()
    QtWidgets.QApplication.processEvents()
    for editor in editors(tab.inputListWidget):
        assert editor.label.width() >= editor.label.sizeHint().width(), editor.name


def test_with_every_key_added_add_warns_and_changes_nothing(qtbot, make_tab, message_box, input_keys):
    tab = make_tab(stand_in(Database({"a": (1, 0, 2, 1, 1), "b": (2, 1, 3, 1, 0.5)})))
    add(qtbot, tab, "a", "b")
    assert items(tab.inputPropertyComboBox) == items(tab.jointdistOutputPropertyComboBox) == []
    for _ in range(2):
        qtbot.mouseClick(button(tab, "Add parameter"), LEFT)
    assert message_box.asked == [{"warning": "Error", "text": "All parameters have been added",
                                  "parent": tab}] * 2
    assert input_keys == ["a", "b"] and tab.inputListWidget.count() == 2


def test_empty_database(make_tab, message_box):
    tab = make_tab(stand_in(Database({})))
    assert items(tab.inputPropertyComboBox) == items(tab.jointdistOutputPropertyComboBox) == []
    tab.addInputProperty()
    assert len(message_box.asked) == 1 and tab.inputs() == {}


@pytest.mark.parametrize("stats,text", [
    ((12.5, 3, 20.25, 4.1, 0.328),
     "Mean: 12.5000, Minimum: 3.0000, Maximum: 20.2500, Standard deviation: 4.1000, "
     "Coefficient of variation: 0.3280"),
    ((np.float64(7), 7.0, 7.0, math.nan, math.nan),
     "Mean: 7.0000, Minimum: 7.0000, Maximum: 7.0000, Standard deviation: nan, "
     "Coefficient of variation: nan"),
    ((0.0, -1.0, 1.0, 1.0, math.inf),
     "Mean: 0.0000, Minimum: -1.0000, Maximum: 1.0000, Standard deviation: 1.0000, "
     "Coefficient of variation: inf"),
    ((-0.00004, -2.71828, 1e6, 0.123456, -math.inf),
     "Mean: -0.0000, Minimum: -2.7183, Maximum: 1000000.0000, Standard deviation: 0.1235, "
     "Coefficient of variation: -inf"),
])
def test_statistics_tooltip(make_tab, stats, text):
    tab = make_tab(stand_in(Database({"c": stats})))
    tab.addInputProperty()
    tab.setANNOutputs({"c": 1.0})
    assert [e.toolTip() for e in editors(tab.inputListWidget) + editors(tab.annOutputListWidget)] == [
        text] * 2


# The record field `mean` holds the median, and the label says so.
@pytest.mark.parametrize("dist,text", [
    ((1.254, 8.4, 3.1), "(lb=1.25, ub=8.40, median=3.10)"),
    ((math.nan, math.inf, -math.inf), "(lb=nan, ub=inf, median=-inf)"),
    ((-0.005, -12.345, np.float64(1e7)), "(lb=-0.01, ub=-12.35, median=10000000.00)"),
])
def test_interval_texts_and_figure_properties(qtbot, make_tab, console, dist, text):
    answer = SimpleNamespace(unconditioning=distribution(*dist), conditioning=distribution(*dist))
    tab = make_tab(stand_in(Database({"c": (1, 0, 2, 1, 1)}), Jointdist({"c": answer})))
    receiver = console(tab)
    for _ in range(2):
        tab.predictJointdist()
    qtbot.waitUntil(lambda: len(receiver.calls) == 4)
    first, second = receiver.calls[0][1], receiver.calls[2][1]
    assert list(first) == ["result", "props"] and first["result"] is answer
    props = first["props"]
    assert type(props) is FigureProperties and props is not second["props"] and props == second["props"]
    assert props == FigureProperties(
        xlabel="c (kPa)", ylabel="Probability density function (PDF)",
        label_unconditional_pdf="Unconditional PDF",
        label_unconditional_bounds="Unconditional 95% CI \n" + text,
        label_conditional_pdf="Conditional PDF",
        label_conditional_bounds="Conditional 95% CI \n" + text)
    assert props.label_unconditional_mean == props.label_conditional_mean == "" and props.title == ""


def test_scientific_variable_and_failing_rows_leave_the_lists_as_they_were(make_tab, input_keys):
    db = Database({"E": (1.5e-4, 1e-5, 3e-4, 2e-5, 0.13), "bad": (1.0, 2.0), "ok": (1, 0, 2, 1, 1)},
                  decimals="scientific")
    tab = make_tab(stand_in(db))
    tab.addInputProperty()
    editor, = editors(tab.inputListWidget)
    assert type(editor.valueSpinBox) is ScientificDoubleSpinBox
    assert editor.valueSpinBox.text() == "1.500e-04 kPa" and tab.inputs() == {"E": 1.5e-4}

    before = items(tab.inputPropertyComboBox), items(tab.jointdistOutputPropertyComboBox)
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 5, got 2\)"):
        tab.addInputProperty()
    assert (items(tab.inputPropertyComboBox), items(tab.jointdistOutputPropertyComboBox)) == before
    assert input_keys == ["E"] and tab.inputs() == {"E": 1.5e-4}
    assert len(tab.findChildren(FieldEditor)) == 1

    tab.setANNOutputs({"E": 2e-4})
    with pytest.raises(KeyError, match="missing"):
        tab.setANNOutputs({"ok": 1.0, "missing": 2.0})
    assert [(e.name, e.value()) for e in editors(tab.annOutputListWidget)] == [("E", 2e-4)]
    assert len(tab.findChildren(FieldEditor)) == 2


@pytest.mark.parametrize("decimals", [2, "scientific"])
def test_a_variable_without_values_reads_nan_and_is_passed_on_as_nan(make_tab, decimals):
    tab = make_tab(stand_in(Database({"c": (math.nan,) * 5}, decimals=decimals)))
    tab.addInputProperty()
    tab.setANNOutputs({"c": math.nan})
    for editor in editors(tab.inputListWidget) + editors(tab.annOutputListWidget):
        assert editor.valueSpinBox.text() == "nan kPa" and math.isnan(editor.value())
    assert math.isnan(tab.inputs()["c"])


def test_predict_ann_lists_read_only_rows(qtbot, tab, model):
    db = model.io.database
    add(qtbot, tab, "sigma_v", "sigma_p")
    ann_predict = button(tab, "Predict", pane=tab.inputListWidget.parent())
    qtbot.mouseClick(ann_predict, LEFT)
    expected = model.ann.predict(**tab.inputs())
    assert list(expected) == ["su"]
    rows = editors(tab.annOutputListWidget)
    assert [(e.name, e.value()) for e in rows] == [("su", round(expected["su"], 1))]
    su = rows[0].valueSpinBox
    assert su.isReadOnly() and su.decimals() == 1 and su.suffix() == " kPa"
    assert rows[0].toolTip() == tooltip(db.describe("su"))
    assert tab.annOutputListWidget.item(0).sizeHint() == QtCore.QSize(100, 40)

    add(qtbot, tab, "su")
    qtbot.mouseClick(ann_predict, LEFT)
    rows = editors(tab.annOutputListWidget)
    assert [e.name for e in rows] == ["qt"] and rows[0].valueSpinBox.decimals() == 0
    assert [e.name for e in tab.annOutputListWidget.findChildren(FieldEditor)] == ["qt"]

    with pytest.raises(TypeError, match=r"'outputs' has incorrect type \(expected dict, got list\)"):
        tab.setANNOutputs([("su", 1.0)])
    with pytest.raises(TypeError, match="got NoneType"):
        tab.setANNOutputs(None)
    assert [e.name for e in editors(tab.annOutputListWidget)] == ["qt"]
    tab.setANNOutputs({"w": 5000.0, "LL": 0.003})
    assert [(e.name, e.value()) for e in editors(tab.annOutputListWidget)] == [("w", 5000.0), ("LL", 0.0)]
    tab.setANNOutputs({})
    assert tab.annOutputListWidget.count() == 0


def ann_button(tab):
    return button(tab, "Predict", pane=tab.inputListWidget.parent())


OUTDATED = "Out of date: predicted from other inputs than the current ones\n"


def ann_state(tab):
    """(name, enabled, out of date) of each neural-network row."""
    return [(e.name, e.isEnabled(), e.toolTip().startswith(OUTDATED))
            for e in editors(tab.annOutputListWidget)]


@pytest.mark.parametrize("given,text", [
    (["sigma_v", "w"],
     "No ANN equation can be computed from the given inputs. Each one needs all of these:\n"
     "St: w, LL, PI\nqt: su, sigma_v\nsu: sigma_v, sigma_p"),
    ("every key",
     "Every parameter that an ANN equation gives is an input: nothing is left to predict"),
])
def test_ann_prediction_with_nothing_computable_says_what_is_needed(
        qtbot, tab, model, message_box, given, text):
    add(qtbot, tab, "sigma_v", "sigma_p")
    qtbot.mouseClick(ann_button(tab), LEFT)
    assert ann_state(tab) == [("su", True, False)]
    tab.inputListWidget.setCurrentRow(1)
    qtbot.mouseClick(button(tab, "Delete parameter"), LEFT)
    add(qtbot, tab, *(["w"] if given != "every key" else
                      [k for k in model.io.database.keys if k != "sigma_v"]))
    assert sorted(tab.inputs()) == sorted(given if given != "every key" else model.io.database.keys)
    qtbot.mouseClick(ann_button(tab), LEFT)
    assert message_box.asked == [{"warning": "Warning", "text": text, "parent": tab}]
    assert tab.annOutputListWidget.count() == 0
    assert tab.annOutputListWidget.findChildren(FieldEditor) == []


class FailingANN:
    def predict(self, **inputs):
        raise ValueError("The ANN equation of 'su' gives no finite value for sigma_p=-50.0")


def change_value(qtbot, tab):
    editors(tab.inputListWidget)[1].setValue(150.0)


def add_row(qtbot, tab):
    add(qtbot, tab, "w")


def delete_row(qtbot, tab):
    tab.inputListWidget.setCurrentRow(0)
    qtbot.mouseClick(button(tab, "Delete parameter"), LEFT)


def fail_prediction(qtbot, tab):
    model = tab.model
    tab.model = SimpleNamespace(io=model.io, ann=FailingANN(), jointdist=model.jointdist)
    with pytest.raises(ValueError, match="no finite value"):
        tab.predictANN()
    tab.model = model


@pytest.mark.parametrize("event", [change_value, add_row, delete_row, fail_prediction])
def test_ann_rows_go_out_of_date_until_the_next_prediction(qtbot, tab, model, event):
    add(qtbot, tab, "sigma_v", "sigma_p")
    qtbot.mouseClick(ann_button(tab), LEFT)
    row, = editors(tab.annOutputListWidget)
    current = row.toolTip()
    assert ann_state(tab) == [("su", True, False)] and current == tooltip(model.io.database.describe("su"))
    event(qtbot, tab)
    assert ann_state(tab) == [("su", False, True)] and row.toolTip() == OUTDATED + current
    editors(tab.inputListWidget)[-1].setValue(100.0)     # marked once
    assert row.toolTip() == OUTDATED + current
    if event is not delete_row:
        qtbot.mouseClick(ann_button(tab), LEFT)
        assert [state[1:] for state in ann_state(tab)] == [(True, False)]


def test_deleting_with_nothing_selected_keeps_the_ann_rows_current(qtbot, tab):
    add(qtbot, tab, "sigma_v", "sigma_p")
    qtbot.mouseClick(ann_button(tab), LEFT)
    tab.inputListWidget.clearSelection()
    qtbot.mouseClick(button(tab, "Delete parameter"), LEFT)
    assert ann_state(tab) == [("su", True, False)]


def test_an_ann_row_from_an_input_outside_the_database_range_is_marked(qtbot, tab, model):
    db = model.io.database
    add(qtbot, tab, "w", "LL", "PI")
    w = editors(tab.inputListWidget)[0]
    w.setValue(0.0)
    qtbot.mouseClick(ann_button(tab), LEFT)
    st, = editors(tab.annOutputListWidget)
    assert st.name == "St" and st.value() == pytest.approx(0.66, abs=0.01)   # extrapolated
    assert st.valueSpinBox.styleSheet() == "color: #b35900"
    assert st.toolTip() == ("Extrapolated: w = 0 lies outside its database range 23.2 to 71.3\n"
                            + tooltip(db.describe("St")))
    w.setValue(41.0)
    qtbot.mouseClick(ann_button(tab), LEFT)
    st, = editors(tab.annOutputListWidget)
    assert st.valueSpinBox.styleSheet() == "" and st.toolTip() == tooltip(db.describe("St"))


def test_jointdist_prediction_reaches_the_console_and_draws(
        qtbot, tab, model, console, install_mainwindow, keep):
    receiver = console(tab)
    add(qtbot, tab, "LL", "w")
    tab.jointdistOutputPropertyComboBox.setCurrentText("su")
    qtbot.mouseClick(jointdist_button(tab), LEFT)
    qtbot.waitUntil(lambda: len(receiver.calls) == 2, timeout=30000)
    (push, context, push_thread), (execute, code, execute_thread) = receiver.calls
    assert (push, execute) == ("push", "execute")
    assert push_thread is execute_thread is threading.main_thread()
    assert list(context) == ["result", "props"]
    inputs = {"LL": round(model.io.database.describe("LL")[0], 1),
              "w": round(model.io.database.describe("w")[0], 1)}
    assert context["result"] is model.jointdist.predict(**inputs)["su"]
    assert context["props"].xlabel == "su (kPa)"
    assert code == getTemplate("jointdist.py.in", encoding="utf-8-sig")
    qtbot.waitUntil(lambda: not busy(tab))

    class Window(QtWidgets.QMainWindow):
        def lookupPane(self):
            return tab

    install_mainwindow(Window)
    keep(Window())
    exec(code, dict(context))
    stack = tab.pageFrame.pageStack
    assert stack.count() == 1 and list(stack.canvases) == ["Figure 1"]
    ax, = stack.canvases["Figure 1"].figure.axes
    assert len(ax.lines) == 2
    assert len([c for c in ax.collections if isinstance(c, PolyCollection)]) == 2


def test_the_figure_draws_chinese_texts_under_zh_cn(
        qtbot, tab, console, install_mainwindow, keep, cjk_font, zh_cn, recwarn):
    receiver = console(tab)
    tab.jointdistOutputPropertyComboBox.setCurrentText("su")
    tab.predictJointdist()
    qtbot.waitUntil(lambda: len(receiver.calls) == 2, timeout=30000)
    (_, context, _), (_, code, _) = receiver.calls
    props = context["props"]
    assert props.ylabel == "概率密度函数 (PDF)" and "中位数=" in props.label_conditional_bounds

    class Window(QtWidgets.QMainWindow):
        def lookupPane(self):
            return tab

    install_mainwindow(Window)
    keep(Window())
    namespace = dict(context)
    exec(code, namespace)
    namespace["fig"].canvas.draw()
    missing = [str(w.message) for w in recwarn if "missing from font" in str(w.message)]
    assert missing == []


def test_a_failure_is_reported_with_its_notes(qtbot, make_tab, console, message_box, monkeypatch):
    hooked = []
    monkeypatch.setattr(threading, "excepthook", hooked.append)
    error = KeyError("Scipy-BFGS")
    error.add_note("Unknown optimizer 'Scipy-BFGS'; the registered ones are Scipy-LBFGSB")
    tab = make_tab(stand_in(Database({"c": (1, 0, 2, 1, 1)}), Jointdist(error=error)))
    console(tab)
    tab.predictJointdist()
    qtbot.waitUntil(lambda: bool(message_box.asked and hooked) and not busy(tab))
    assert message_box.asked[0]["text"] == (
        "'Scipy-BFGS'\nUnknown optimizer 'Scipy-BFGS'; the registered ones are Scipy-LBFGSB")


@pytest.mark.parametrize("error,message", [
    (ValueError("Value of 'su' must be positive, got -1.0"),
     "Value of 'su' must be positive, got -1.0"),
    (None, "The joint distribution gives no prediction for c"),
])
def test_failed_prediction_is_reported_and_emits_nothing(
        qtbot, make_tab, console, message_box, monkeypatch, error, message):
    hooked = []
    monkeypatch.setattr(threading, "excepthook", hooked.append)
    tab = make_tab(stand_in(Database({"c": (1, 0, 2, 1, 1)}), Jointdist(error=error)))
    receiver = console(tab)
    tab.predictJointdist()
    qtbot.waitUntil(lambda: bool(message_box.asked and hooked) and not busy(tab))
    assert message_box.asked == [{"warning": "Error", "text": message, "parent": tab}]
    assert type(hooked[0].exc_value) is (KeyError if error is None else ValueError)
    QtWidgets.QApplication.processEvents()
    assert receiver.calls == []


def test_prediction_with_every_key_an_input_reports_no_output(
        qtbot, make_tab, console, message_box, monkeypatch):
    hooked = []
    monkeypatch.setattr(threading, "excepthook", hooked.append)
    jointdist = Jointdist({"a": result()})
    tab = make_tab(stand_in(Database({k: (1, 0, 2, 1, 1) for k in "ab"}), jointdist))
    for _ in "ab":
        tab.addInputProperty()
    assert items(tab.jointdistOutputPropertyComboBox) == []
    receiver = console(tab)
    tab.predictJointdist()
    # Told at once, and no prediction starts: nothing fails on a worker.
    assert message_box.asked == [{"warning": "Error", "text": "No output parameter is left to predict",
                                  "parent": tab}]
    assert not busy(tab)
    QtWidgets.QApplication.processEvents()
    assert jointdist.calls == [] and hooked == [] and receiver.calls == []


@pytest.mark.parametrize("fail", [False, True])
def test_busy_while_predictions_run_and_quick_ones_run_in_turn(
        qtbot, make_tab, console, message_box, monkeypatch, request, fail):
    monkeypatch.setattr(threading, "excepthook", lambda args: None)
    jointdist = Jointdist({"a": result(1.0), "b": result(2.0)},
                          error=ValueError("bad input") if fail else None)
    jointdist.gate = threading.Semaphore(0)
    # Predictions of every tab run in turn: none may stay held after the test.
    request.addfinalizer(lambda: jointdist.gate.release(2))
    tab = make_tab(stand_in(Database({k: (1, 0, 2, 1, 1) for k in "abc"}), jointdist))
    receiver = console(tab)
    tab.inputPropertyComboBox.setCurrentText("c")
    tab.addInputProperty()
    for output in "ab":
        tab.jointdistOutputPropertyComboBox.setCurrentText(output)
        tab.predictJointdist()
    # Both calls returned while the first prediction waits.
    qtbot.waitUntil(lambda: len(jointdist.calls) == 1)
    assert busy(tab) and receiver.calls == []
    # The first ends, the second runs: still busy.
    jointdist.gate.release()
    reported = (lambda: len(message_box.asked)) if fail else (lambda: len(receiver.calls) // 2)
    qtbot.waitUntil(lambda: reported() == 1 and len(jointdist.calls) == 2)
    QtWidgets.QApplication.processEvents()
    assert busy(tab)
    jointdist.gate.release()
    qtbot.waitUntil(lambda: reported() == 2 and not busy(tab))
    if fail:
        QtWidgets.QApplication.processEvents()
        assert receiver.calls == []
    else:
        assert [(name, payload["props"].xlabel if name == "push" else None)
                for name, payload, _ in receiver.calls] == [
            ("push", "a (kPa)"), ("execute", None), ("push", "b (kPa)"), ("execute", None)]
    assert jointdist.calls == [{"c": 1.0}] * 2 and jointdist.most == 1


class Warning_(Jointdist):
    """Warns on its worker as the joint-distribution model does, then answers."""

    def predict(self, **inputs):
        warnings.warn("Database values outside their fitted marginals get no normal score")
        return super().predict(**inputs)


def test_a_prediction_s_warning_is_shown_in_the_tab(qtbot, make_tab, console, message_box, recwarn):
    tab = make_tab(stand_in(Database({k: (1, 0, 2, 1, 1) for k in "ab"}), Warning_({"a": result()})))
    receiver = console(tab)
    tab.jointdistOutputPropertyComboBox.setCurrentText("a")
    tab.predictJointdist()
    qtbot.waitUntil(lambda: len(receiver.calls) == 2 and not busy(tab))
    # A box over the tab that does not stop the window.
    box, = [b for b in tab.findChildren(QtWidgets.QMessageBox) if b.isVisible()]
    assert (box.windowTitle(), box.text(), box.isModal(), box.icon()) == (
        "Warning", "Database values outside their fitted marginals get no normal score", False,
        QtWidgets.QMessageBox.Icon.Warning)
    assert message_box.asked == []
    box.close()
    # It does not reach the terminal; warnings of other threads still pass.
    assert [str(w.message) for w in recwarn] == []
    warnings.warn("elsewhere")
    assert [str(w.message) for w in recwarn] == ["elsewhere"]


def test_texts_go_through_the_tab_s_translation(qtbot, make_tab, console, translate):
    translate("LookupPane", {"Add parameter": "Parameter hinzufügen", "Mean": "Mittelwert",
                             "Unconditional": "Unbedingt", "lb": "ug"})
    tab = make_tab(stand_in(Database({k: (1, 0, 2, 1, 1) for k in "cd"}), Jointdist({"d": result()})))
    receiver = console(tab)
    qtbot.mouseClick(button(tab, "Parameter hinzufügen"), LEFT)
    assert editors(tab.inputListWidget)[0].toolTip().startswith("Mittelwert: 1.0000, Minimum: ")
    tab.predictJointdist()
    qtbot.waitUntil(lambda: len(receiver.calls) == 2)
    assert receiver.calls[0][1]["props"].label_unconditional_bounds.startswith("Unbedingt 95% CI \n(ug=")


def test_tabs_package_reexports_lazily():
    import vqk.ui.tabs as tabs

    assert tabs.LookupPane is LookupPane and "LookupPane" in tabs.__all__
    code = ("import sys, vqk.ui.tabs; "
            "assert not [m for m in sys.modules if m.startswith(('vqk.ui.tabs.', 'qtpy'))]")
    subprocess.run([sys.executable, "-c", code], check=True)


# A name that is code: the spaces keep the code out of sight in a combo box.
EVIL = "w" + " " * 200 + "=__import__('os').system('touch {marker}')"


def test_predict_never_runs_a_name_as_code(tmp_path, run_python):
    # A project changed after loading, past the load checks: its key and the
    # equation input are code, which must never run.
    marker = tmp_path / "ran"
    code = """
import sys
from qtpy import QtWidgets
from vqk.models import Model
from vqk.ui.tabs.lookuppane import LookupPane
from importlib.resources import files
evil = sys.argv[1]
app = QtWidgets.QApplication([])
model = Model.load(str(files("vqk") / "data" / "clay.json"))
db = model.io.database
db.inputs = {(evil if k == "sigma_p" else k): v for k, v in db.inputs.items()}
db.ann.equations["su"].inputs = ["sigma_v", evil]
db.ann.equations["su"].equation = "2*sigma_v"
tab = LookupPane(model)
buttons = {b.text(): b for b in tab.findChildren(QtWidgets.QPushButton) if b.parent() is tab.inputListWidget.parent()}
for key in ("sigma_v", evil):
    tab.inputPropertyComboBox.setCurrentText(key)
    buttons["Add parameter"].click()
buttons["Predict"].click()
rows = [tab.annOutputListWidget.itemWidget(tab.annOutputListWidget.item(i)) for i in range(tab.annOutputListWidget.count())]
print([row.name for row in rows])
"""
    out = run_python(code, EVIL.format(marker=marker), env={"QT_QPA_PLATFORM": "offscreen"}, timeout=120)
    assert out.stdout.strip() == "['su']", out.stderr
    assert not marker.exists()
