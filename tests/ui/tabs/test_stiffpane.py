import copy
import gc
import json
import math
import subprocess
import sys
import types
import weakref
from importlib.resources import files

import pytest
from qtpy import QtWidgets

from vqk.io import VQKIO, VariableIO
from vqk.models import Model
from vqk.ui.tabs.stiffpane import StiffPane
from vqk.ui.widgets import FieldEditor, ScientificDoubleSpinBox

SAMPLE = json.loads((files("vqk") / "data" / "clay.json").read_text(encoding="utf-8"))
BIG = sys.float_info.max
LOWEST = -BIG


@pytest.fixture(autouse=True)
def rows():
    """The class-level row maps, emptied for the test and restored after it."""
    saved = dict(StiffPane.inputProperties), dict(StiffPane.outputProperties)
    StiffPane.inputProperties.clear()
    StiffPane.outputProperties.clear()
    yield StiffPane.inputProperties, StiffPane.outputProperties
    for live, old in zip((StiffPane.inputProperties, StiffPane.outputProperties), saved):
        live.clear()
        live.update(old)


def project(edit=None):
    """The sample project, after edit(data) on a copy of its data."""
    data = copy.deepcopy(SAMPLE)
    if edit:
        edit(data)
    return VQKIO.fromDict(data=data)


@pytest.fixture(scope="module")
def sample():
    return project()


@pytest.fixture
def make(keep):
    return lambda io: keep(StiffPane(Model(io)))


@pytest.fixture
def pane(make, sample):
    return make(sample)


def clay(data):
    """Clay's formula sets."""
    return data["database"]["hss"]["parameters"]["黏土"]


def choose(pane, soil):
    pane.soilTypeComboBox.setCurrentIndex(pane.soilTypeComboBox.findText(soil))


def switch(key):
    StiffPane.inputProperties[key].findChild(QtWidgets.QPushButton).click()


def shown(key):
    """Value, tooltip, style sheet and enabled state of an output row."""
    row = StiffPane.outputProperties[key]
    return row.value(), row.toolTip(), row.valueSpinBox.styleSheet(), row.isEnabled()


def statistics(io, key):
    mean, lo, hi, std, cov = io.database.describe(key)
    return (f"Mean: {mean:.4f}, Minimum: {lo:.4f}, Maximum: {hi:.4f}, "
            f"Standard deviation: {std:.4f}, Coefficient of variation: {cov:.4f}")


# construction and layout

def test_construction_builds_the_layout_and_evaluates_nothing(keep, sample, monkeypatch):
    calls = []
    monkeypatch.setattr(StiffPane, "updateOutputProperties", lambda self: calls.append(self))
    pane = keep(StiffPane(Model(sample)))
    combo = pane.soilTypeComboBox
    assert [combo.itemText(i) for i in range(combo.count())] == ["砂土", "黏土"]
    assert pane.soilType() == "砂土" and calls == []
    assert pane.io is sample
    assert (pane.ann, pane.jointdist) == (pane.model.ann, pane.model.jointdist)

    texts = [label.text() for label in pane.findChildren(QtWidgets.QLabel)
             if not isinstance(label.parent(), FieldEditor)]
    assert {"Input parameters", "Soil type", "HSS model parameters"} <= set(texts)
    for rows, keys in [(pane.inputListWidget, [i.name for i in sample.database.hss.inputs]),
                       (pane.outputListWidget, [o.name for o in sample.database.hss.outputs])]:
        items = [rows.item(i) for i in range(rows.count())]
        assert [rows.itemWidget(item).name for item in items] == keys
        assert {(item.text(), item.sizeHint().toTuple()) for item in items} == {("", (100, 40))}
        registry = StiffPane.inputProperties if rows is pane.inputListWidget else StiffPane.outputProperties
        assert [rows.itemWidget(item) for item in items] == list(registry.values())

    picture = next(label.pixmap() for label in pane.findChildren(QtWidgets.QLabel)
                   if not label.pixmap().isNull())
    assert picture.width() == pane.inputListWidget.sizeHint().width()

    # the outputs take two thirds of any extra width
    pane.resize(900, 600)
    pane.show()
    splitter = pane.findChild(QtWidgets.QSplitter)
    before = splitter.sizes()
    pane.resize(1200, 600)
    pane.layout().activate()
    after = splitter.sizes()
    assert after[1] - before[1] == pytest.approx(2 * (after[0] - before[0]), abs=2)

    # the soil-type change reaches the receiver once, with the combo box's text
    got = []
    pane.soilTypeChanged.connect(got.append)
    choose(pane, "黏土")
    assert got == ["黏土"] and calls == [pane]


def test_the_tab_fits_the_main_window(pane):
    # The central area of a 1000 x 600 main window, below its menu, tab and status bars.
    hint = pane.minimumSizeHint()
    assert hint.width() <= 1000 and hint.height() <= 520


def test_settings_without_soil_types(make):
    pane = make(project(lambda d: d["database"]["hss"]["parameters"].clear()))
    assert pane.soilTypeComboBox.count() == 0 and pane.soilType() == ""
    with pytest.raises(KeyError):
        pane.updateOutputProperties()


@pytest.mark.parametrize("key,value,text,tooltip,range_", [
    ("w", 41.0, "41.0 %", True, "15.0 % to 80.0 %"),
    ("sigma_v", 121.8, "121.8 kPa", True, "10.0 kPa to 2000.0 kPa"),
    ("qt", 763.0, "763 kPa", True, "50 kPa to 20000 kPa"),   # the mean, above a fresh spin box's 99.99
    ("pref", 100.0, "100 kPa", False, "10 kPa to 1000 kPa"),  # the default
    ("OCR", 1.5, "1.50 -", False, "1.00 - to 20.00 -"),
    ("RD", 50.0, "50.0 %", False, "20.0 % to 100.0 %"),
])
def test_input_rows_start_off_prefilled_within_their_range(pane, sample, key, value, text, tooltip,
                                                          range_):
    row = StiffPane.inputProperties[key]
    spin, settings = row.valueSpinBox, next(i for i in sample.database.hss.inputs if i.name == key)
    assert (row.value(), spin.text(), row.isEnabled()) == (value, text, False)
    # The tooltip says what the spin box accepts: a value typed outside it reverts.
    assert row.toolTip() == (statistics(sample, key) + "\n" if tooltip else "") + (
        "Accepted range: " + range_)
    assert (spin.minimum(), spin.maximum(), spin.decimals(), spin.singleStep()) == (
        settings.minimum, settings.maximum, settings.decimals, settings.singleStep)
    assert row.findChild(QtWidgets.QPushButton).text() == "Set"


@pytest.mark.parametrize("key,kind,decimals,text", [
    ("E50ref", QtWidgets.QDoubleSpinBox, 0, "0 kPa"),
    ("m", QtWidgets.QDoubleSpinBox, 3, "0.000 -"),
    ("γ0.7", ScientificDoubleSpinBox, None, "0.000e+00 -"),
])
def test_output_rows_by_their_decimals(pane, key, kind, decimals, text):
    row = StiffPane.outputProperties[key]
    spin = row.valueSpinBox
    assert type(spin) is kind and spin.isReadOnly() and spin.text() == text
    assert decimals is None or spin.decimals() == decimals
    assert (spin.minimum(), spin.maximum()) == (LOWEST, BIG)
    # Nothing is computed yet: the row is greyed and says what sand's formula needs.
    assert row.findChild(QtWidgets.QPushButton) is None and not row.isEnabled()
    assert row.toolTip().endswith("\nNeeds: RD")


def test_invalid_output_decimals_stop_construction(sample):
    io = sample.model_copy(deep=True)
    bad = VariableIO.model_construct(name="E", unit="-", decimals="Scientific")
    io.database.hss.outputs[2] = bad
    with pytest.raises(ValueError) as error:
        StiffPane(Model(io))
    assert str(error.value) == "Invalid decimals value: Scientific, expected int or 'scientific'."
    assert list(StiffPane.outputProperties) == ["γunsat", "γsat"]
    assert len(StiffPane.inputProperties) == 8


def test_texts_are_translated(make, sample, translate):
    translate("StiffPane", {"Input parameters": "Eingaben", "Mean": "Mittel", "Minimum": "Min"})
    pane = make(sample)
    assert "Eingaben" in [label.text() for label in pane.findChildren(QtWidgets.QLabel)]
    tooltip = StiffPane.inputProperties["w"].toolTip()
    assert tooltip.startswith("Mittel: 41.0074, Min: 23.2000, Maximum")


# live evaluation

NOT_COMPUTED = "Not computed: the formula of this soil type needs inputs that are switched off\nNeeds: "


def assert_outputs(io, soil, inputs):
    """Each output the evaluation yields shows its value, as rounded to the
    row's decimals, and its equation."""
    equations, values = io.database.hss.predict(soil, inputs)
    assert values
    for key, value in values.items():
        row = StiffPane.outputProperties[key]
        assert row.value() == pytest.approx(value, abs=0.51 * 10**-row.valueSpinBox.decimals()), key
        assert row.toolTip() == equations[key]
        assert row.valueSpinBox.styleSheet() == "color: black"


def test_every_change_recomputes_the_outputs(pane, sample, qtbot):
    choose(pane, "黏土")        # no input on: only the constant formulas
    assert_outputs(sample, "黏土", {})
    assert shown("E50ref") == (0.0, NOT_COMPUTED + "w, LL, pref", "", False)

    for key in ("w", "LL", "pref"):
        switch(key)
    assert pane.inputs() == {"w": 41.0, "LL": 49.9, "pref": 100.0}
    assert_outputs(sample, "黏土", pane.inputs())
    before = shown("E50ref")

    StiffPane.inputProperties["LL"].setValue(80.0)
    assert shown("E50ref")[0] < before[0]
    assert_outputs(sample, "黏土", {"w": 41.0, "LL": 80.0, "pref": 100.0})
    last = shown("E50ref")[0]

    switch("LL")                 # off: what needs it keeps its last value, greyed
    assert pane.inputs() == {"w": 41.0, "pref": 100.0}
    assert shown("E50ref") == (last, NOT_COMPUTED + "LL", "", False)

    switch("RD")
    choose(pane, "砂土")
    assert_outputs(sample, "砂土", {"w": 41.0, "RD": 50.0, "pref": 100.0})


def set_inputs(on, values):
    """Switches exactly the rows in `on` on and gives `values` to those rows."""
    for key, row in StiffPane.inputProperties.items():
        if row.isEnabled() != (key in on):
            switch(key)
    for key, value in values.items():
        StiffPane.inputProperties[key].setValue(value)


CLAY = {"w", "LL", "PI", "OCR"}

# Each step: soil type, the rows switched on, values given, and what some
# greyed rows must say they need.
SEQUENCE = [
    ("start", None, set(), {}, {"E50ref": "RD", "γ0.7": "RD"}),
    ("sand, RD 20 %", "砂土", {"RD"}, {"RD": 20.0}, {}),
    ("clay without pref", "黏土", {"RD"} | CLAY, {},
     {"E50ref": "pref", "Eoedref": "pref", "Eurref": "pref", "G0ref": "pref", "γ0.7": "sigma_v"}),
    ("Set pref", "黏土", {"RD", "pref"} | CLAY, {}, {"γ0.7": "sigma_v"}),
    ("Unset pref", "黏土", {"RD"} | CLAY, {}, {"E50ref": "pref", "G0ref": "pref"}),
    ("RD off", "黏土", CLAY, {}, {"E50ref": "pref"}),
    ("back to sand", "砂土", CLAY, {}, {"E50ref": "RD", "ψ": "RD", "Rf": "RD"}),
    ("sand, RD on", "砂土", CLAY | {"RD"}, {}, {}),
]


def test_every_output_row_is_current_or_greyed_with_what_it_needs(pane, sample):
    for step, soil, on, values, needs in SEQUENCE:
        if soil:
            choose(pane, soil)
        set_inputs(on, values)
        soil, inputs = pane.soilType(), pane.inputs()
        assert set(inputs) == on, step
        equations, computed = sample.database.hss.predict(soil, inputs)
        for key, row in StiffPane.outputProperties.items():
            value, tooltip, style, enabled = shown(key)
            if step != "start" and key in computed:
                decimals = row.valueSpinBox.decimals()
                assert enabled and tooltip == equations[key], (step, key)
                assert value == pytest.approx(computed[key], rel=1e-9, abs=0.51 * 10**-decimals), (
                    step, key)
                assert style == ("color: red" if computed[key] < 0 else "color: black")
            else:
                # Never a value of another soil type, or of other inputs, shown as current.
                assert not enabled and style == "" and tooltip.startswith(NOT_COMPUTED), (step, key)
        for key, need in needs.items():
            assert shown(key)[1] == NOT_COMPUTED + need, (step, key)
    assert {k for k, row in StiffPane.outputProperties.items() if row.isEnabled()} == set(
        sample.database.hss.predict("砂土", pane.inputs())[1])


def test_an_output_no_formula_gives_says_so(make):
    def edit(data):
        data["database"]["hss"]["outputs"].append({"name": "extra", "unit": "-", "decimals": 1})
    make(project(edit))
    assert shown("extra") == (
        0.0, "Not computed: no formula of this soil type gives this parameter", "", False)


def test_greyed_rows_look_greyed(pane):
    """A computed row's text is black; a greyed one takes the palette's disabled colour."""
    choose(pane, "黏土")
    switch("w")
    live, greyed = StiffPane.outputProperties["γsat"], StiffPane.outputProperties["E50ref"]

    def text_colour(row):
        image = row.valueSpinBox.grab().toImage()
        colours = [image.pixelColor(x, y) for x in range(image.width() // 2)
                   for y in range(image.height())]
        return min(colours, key=lambda c: c.lightness())

    assert text_colour(live).lightness() < 60
    assert text_colour(greyed).lightness() > 100


def test_the_input_list_takes_the_height_the_window_has(pane):
    pane.resize(1280, 740)
    pane.show()
    pane.layout().activate()
    rows = pane.inputListWidget
    assert rows.height() >= rows.count() * 40
    picture = next(label for label in pane.findChildren(QtWidgets.QLabel)
                   if not label.pixmap().isNull())
    assert picture.geometry().top() >= rows.geometry().bottom()


def test_negative_values_are_red_nan_black(make):
    def edit(data):
        clay(data)["parameters"][-1]["outputs"] = {"Rf": "-5/2", "m": "nan", "ψ": "x"}
    pane = make(project(edit))
    choose(pane, "黏土")
    assert shown("Rf")[::2] == (-2.5, "color: red")
    assert StiffPane.outputProperties["Rf"].valueSpinBox.text() == "-2.500 -"
    assert shown("ψ")[::2] == (-1.0, "color: red")     # the formula keeps a symbol
    assert shown("m")[2] == "color: black" and math.isnan(shown("m")[0])
    assert StiffPane.outputProperties["m"].valueSpinBox.text() == "nan -"

    switch("RD")
    choose(pane, "砂土")                                # positive again: black
    assert shown("Rf")[2] == shown("ψ")[2] == "color: black"


def test_outputs_beyond_an_input_s_range_show_as_they_are(make):
    def edit(data):
        clay(data)["parameters"][-1]["outputs"] = {"E50ref": "4.5e7", "γ0.7": "3e12"}
    pane = make(project(edit))
    choose(pane, "黏土")
    assert StiffPane.outputProperties["E50ref"].valueSpinBox.text() == "45000000 kPa"
    assert StiffPane.outputProperties["γ0.7"].valueSpinBox.text() == "3.000e+12 -"


def test_an_output_named_like_a_switched_on_input_is_greyed(make):
    def edit(data):
        data["database"]["hss"]["outputs"].append({"name": "w", "unit": "%", "decimals": 1})
        clay(data)["parameters"].append({"inputs": ["LL"], "outputs": {"w": "LL/2"}})
    pane = make(project(edit))
    choose(pane, "黏土")
    mean = shown("w")
    assert mean == (41.0, NOT_COMPUTED + "LL", "", False)   # the database mean, not computed
    switch("w")
    switch("LL")
    assert shown("w") == mean
    assert StiffPane.outputProperties["γsat"].toolTip().startswith("γsat(w) = ")
    switch("w")                  # no input of that name any more: live again
    assert shown("w") == (pytest.approx(24.95, abs=0.051), "w(LL) = LL/2", "color: black", True)


def test_a_failing_evaluation_reaches_the_exception_hook(make, qtbot):
    def edit(data):
        clay(data)["parameters"][-1]["outputs"] = {"Rf": "9/10", "extra": "1", "m": "1"}
    pane = make(project(edit))
    with qtbot.capture_exceptions() as caught:
        choose(pane, "黏土")
    assert [type(e[1]) for e in caught] == [KeyError] and caught[0][1].args == ("extra",)
    assert shown("Rf")[0] == 0.9 and shown("m")[0] == 0.0      # the rows before it changed
    with qtbot.capture_exceptions() as caught:
        switch("w")
    assert len(caught) == 1


# rows added by callers

@pytest.mark.parametrize("add,maximum", [("addInputProperty", 1e6), ("addOutputProperty", BIG)])
def test_add_rows(pane, sample, add, maximum):
    rows, registry = {
        "addInputProperty": (pane.inputListWidget, StiffPane.inputProperties),
        "addOutputProperty": (pane.outputListWidget, StiffPane.outputProperties),
    }[add]
    count = rows.count()
    with pytest.raises(TypeError, match="'key' has incorrect type"):
        getattr(pane, add)(b"x")
    assert rows.count() == count

    first = getattr(pane, add)("x", value=5000.0, toolTip="mine", maximum=9000.0)
    assert (first.value(), first.valueSpinBox.maximum()) == (5000, 9000)
    assert first.toolTip() == {"addInputProperty": "mine\nAccepted range: -inf to 9000.00",
                               "addOutputProperty": "mine"}[add]
    second = getattr(pane, add)("x")
    assert (second.value(), second.valueSpinBox.maximum()) == (0.0, maximum)
    db = getattr(pane, add)("w", value=1.0, toolTip="mine")
    assert (db.value(), db.toolTip().split("\n")[0]) == (41.01, statistics(sample, "w"))
    assert rows.count() == count + 3 and registry["x"] is second
    assert rows.itemWidget(rows.item(count)) is first


@pytest.mark.parametrize("kind", [QtWidgets.QDoubleSpinBox, ScientificDoubleSpinBox])
def test_scientific_decimals_are_not_passed_on(pane, kind):
    row = pane.addOutputProperty("x", kind, decimals="scientific", minimum=-1.0)
    assert type(row.valueSpinBox) is kind and row.valueSpinBox.minimum() == -1.0
    assert pane.addOutputProperty("y", decimals=0).valueSpinBox.decimals() == 0


def test_a_row_added_twice_counts_once(pane, qtbot):
    choose(pane, "黏土")
    first = StiffPane.inputProperties["w"]
    second = pane.addInputProperty("w")
    second.findChild(QtWidgets.QPushButton).click()
    with qtbot.waitSignal(pane.inputPropertiesChanged) as emitted:
        first.findChild(QtWidgets.QPushButton).click()
    assert emitted.args == ["w", 41.0] and pane.inputs() == {"w": second.value()}


@pytest.mark.parametrize("option,error,context", [
    ({}, RuntimeError, None),
    ({"nothing": 1}, AttributeError, RuntimeError),
])
def test_other_statistics_failures_pass_on_after_the_options(pane, option, error, context):
    def describe(key):
        raise RuntimeError("database unreadable")
    database = types.SimpleNamespace(describe=describe)
    pane.model = types.SimpleNamespace(io=types.SimpleNamespace(database=database))
    count = pane.inputListWidget.count()
    with pytest.raises(error) as raised:
        pane.addInputProperty("z", maximum=7.0, **option)
    assert context is None or type(raised.value.__context__) is context
    editor = pane.inputListWidget.findChildren(FieldEditor)[-1]
    assert editor.name == "z" and editor.valueSpinBox.maximum() == 7.0
    assert pane.inputListWidget.itemWidget(pane.inputListWidget.item(count)) is None
    assert "z" not in StiffPane.inputProperties


def test_the_rows_hold_the_pane_weakly(qapp, sample):
    pane = StiffPane(Model(sample))
    ref = weakref.ref(pane)
    del pane
    gc.collect()
    qapp.processEvents()
    assert ref() is None


def test_the_tab_package_reexports_lazily():
    import vqk.ui.tabs as tabs

    assert tabs.StiffPane is StiffPane and "StiffPane" in tabs.__all__
    code = ("import sys, vqk.ui.tabs; "
            "assert not [m for m in sys.modules if m.startswith(('qtpy', 'vqk.ui.tabs.'))]")
    subprocess.run([sys.executable, "-c", code], check=True)
