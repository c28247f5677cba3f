import collections
import math
import sys

import pytest
from qtpy import QtCore, QtWidgets

from vqk.ui.widgets.fieldeditor import FieldEditor, create_widget
from vqk.ui.widgets.scientificspinbox import ScientificDoubleSpinBox

NAN = math.nan
KINDS = [QtWidgets.QDoubleSpinBox, ScientificDoubleSpinBox]


class Made:
    """Records its construction and every setter call."""

    made = []

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs, self.calls = args, kwargs, []
        Made.made.append(self)

    def __getattr__(self, name):
        if not name.startswith("set"):
            raise AttributeError(name)
        return lambda *args: self.calls.append((name, args))


class Strict(Made):
    def __getattr__(self, name):
        if name == "setMissing":
            raise AttributeError(f"'Strict' object has no attribute '{name}'")
        return super().__getattr__(name)


@pytest.fixture(autouse=True)
def made(monkeypatch):
    monkeypatch.setattr(Made, "made", [])
    return Made.made


@pytest.fixture
def editor(keep):
    return lambda *args, **kwargs: keep(FieldEditor(*args, **kwargs))


def button_of(ed):
    return ed.findChild(QtWidgets.QPushButton)


def record(ed):
    got = []
    ed.valueChanged.connect(got.append)
    return got


# create_widget

@pytest.mark.parametrize("init_args,init_kwargs,args,kwargs", [
    (None, None, (), {}),
    ((), {}, (), {}),
    ((1, "a"), {"k": 2}, (1, "a"), {"k": 2}),
])
def test_create_widget_constructs_with_the_arguments(init_args, init_kwargs, args, kwargs):
    w = create_widget(Made, init_args, init_kwargs=init_kwargs)
    assert (w.args, w.kwargs, w.calls) == (args, kwargs, [])


def test_create_widget_hands_on_a_copy_of_the_keywords():
    mine = {"a": 1}
    out = create_widget(dict, init_kwargs=mine)
    assert out == mine and out is not mine


@pytest.mark.parametrize("option,setter", [
    ("text", "setText"), ("readOnly", "setReadOnly"), ("Text", "setText"), ("x", "setX"),
    ("value", "setValue"),
])
def test_create_widget_setter_names(option, setter):
    assert create_widget(Made, **{option: 5}).calls == [(setter, (5,))]


def test_create_widget_applies_options_in_order_once_each():
    w = create_widget(Made, b=2, a=1, c=3)
    assert w.calls == [("setB", (2,)), ("setA", (1,)), ("setC", (3,))]


@pytest.mark.parametrize("args,kwargs,text", [
    (([1],), {}, "Argument 'init_args' has incorrect type (expected tuple, got list)"),
    (("ab",), {}, "Argument 'init_args' has incorrect type (expected tuple, got str)"),
    ((None, collections.OrderedDict()), {},
     "Argument 'init_kwargs' has incorrect type (expected dict, got OrderedDict)"),
    ((), {"init_kwargs": [("a", 1)]},
     "Argument 'init_kwargs' has incorrect type (expected dict, got list)"),
])
def test_create_widget_type_errors_construct_nothing(made, args, kwargs, text):
    with pytest.raises(TypeError) as err:
        create_widget(Made, *args, **kwargs)
    assert str(err.value) == text
    assert made == []


def test_create_widget_missing_setter_stops_there(made):
    with pytest.raises(AttributeError, match="'Strict' object has no attribute 'setMissing'"):
        create_widget(Strict, first=1, missing=2, last=3)
    assert made[0].calls == [("setFirst", (1,))]


def test_create_widget_passes_constructor_errors_on(made):
    with pytest.raises(TypeError):
        create_widget(QtWidgets.QLabel, (1, 2, 3, 4), text="never")
    with pytest.raises(TypeError, match="create_widget"):
        create_widget()
    with pytest.raises(TypeError, match="create_widget"):
        create_widget(Made, None, None, {})
    assert made == []


# FieldEditor: construction

def test_editor_without_switch(editor):
    ed = editor("E50", 12.5)
    layout = ed.layout()
    assert ed.name == "E50" and ed.label.text() == "E50" and ed.label.minimumWidth() == 40
    assert type(ed.valueSpinBox) is QtWidgets.QDoubleSpinBox and ed.value() == 12.5
    assert [layout.itemAt(i).widget() for i in range(layout.count())] == [ed.label, ed.valueSpinBox]
    assert [layout.stretch(i) for i in range(2)] == [0, 1]
    assert button_of(ed) is None and ed.isEnabled()
    assert ed.label.parent() is ed and ed.valueSpinBox.parent() is ed


@pytest.mark.parametrize("enabled,text", [(False, "Set"), (True, "Unset")])
def test_editor_with_switch(editor, enabled, text):
    ed = editor("phi", 30.0, enabled)
    button, layout = button_of(ed), ed.layout()
    assert button.text() == text and layout.itemAt(2).widget() is button and layout.stretch(2) == 0
    assert ed.valueSpinBox.isEnabled() is enabled and ed.isEnabled() is enabled
    assert ed.value() == 30.0
    assert not hasattr(ed, "enableButton")


@pytest.mark.parametrize("enabled", [False, True])
def test_each_click_swaps_text_and_state_and_notifies(editor, enabled):
    ed = editor("phi", 30.0, enabled)
    got, button = record(ed), button_of(ed)
    states = []
    for _ in range(3):
        button.click()
        states.append((button.text(), ed.isEnabled()))
    off, on = ("Set", False), ("Unset", True)
    assert states == ([on, off, on] if not enabled else [off, on, off])
    assert got == [30.0, 30.0, 30.0]


def test_texts_are_translated_in_the_editor_s_context(editor, translate):
    translate("FieldEditor", {"Set": "Setzen", "Unset": "Lösen",
                              "FieldEditor has no attribute": "FieldEditor kennt nicht"})
    ed = editor("phi", 30.0, False)
    button = button_of(ed)
    assert button.text() == "Setzen"
    button.click()
    assert button.text() == "Lösen" and ed.isEnabled()
    button.click()
    assert button.text() == "Setzen" and not ed.isEnabled()
    with pytest.raises(AttributeError) as err:
        ed.setOptions(bogus=1)
    assert str(err.value) == "FieldEditor kennt nicht bogus"


def test_construction_raises_no_value_changed(editor):
    receivers = []

    class SpinBox(QtWidgets.QDoubleSpinBox):
        def setValue(self, value):
            receivers.append(self.receivers(QtCore.SIGNAL("valueChanged(double)")))
            super().setValue(value)

    ed = editor("x", 3.0, SpinBox=SpinBox)
    assert receivers == [0] and type(ed.valueSpinBox) is SpinBox and ed.value() == 3.0


def test_further_arguments_go_to_the_widget(keep, editor):
    parent = keep(QtWidgets.QWidget())
    ed = editor("x", 1, None, parent, QtCore.Qt.WindowType.Tool, toolTip="row")
    assert ed.parent() is parent and ed.windowFlags() & QtCore.Qt.WindowType.Tool
    assert ed.toolTip() == "row" and ed.value() == 1.0


@pytest.mark.parametrize("args,text", [
    ((None, 1.0), "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ((b"x", 1.0), "Argument 'name' has incorrect type (expected str, got bytes)"),
    (("x", "1.5"), "must be real number, not str"),
    (("x", None), "must be real number, not NoneType"),
])
def test_construction_type_errors(args, text):
    with pytest.raises(TypeError) as err:
        FieldEditor(*args)
    assert str(err.value) == text


# FieldEditor: values

def test_value_changed_on_every_change(editor):
    ed = editor("x", 1.0)
    got = record(ed)
    ed.setValue(2)
    ed.setOptions(value=3.5)
    ed.valueSpinBox.setValue(4.25)
    ed.setValue(4.25)
    assert got == [2.0, 3.5, 4.25]
    with pytest.raises(TypeError):
        ed.setValue("5")
    assert ed.value() == 4.25


@pytest.mark.parametrize("value,options,text,expected", [
    (5000.0, {"decimals": 0, "suffix": " kPa"}, "5000 kPa", 5000.0),
    (0.00312, {"decimals": 4}, "0.0031", 0.0031),
    (-250.0, {"decimals": 1}, "-250.0", -250.0),
    (5000.0, {"maximum": 100.0}, "100.00", 100.0),
    (5000.0, {"maximum": 100.0, "minimum": 0.0, "decimals": 0}, "100", 100.0),
    (0.00312, {"value": 1234.5678, "decimals": 3, "minimum": 0.0}, "1234.568", 1234.568),
])
def test_a_given_value_survives_later_range_and_decimals(editor, value, options, text, expected):
    ed = editor("x", value)
    ed.setOptions(**options)
    assert ed.valueSpinBox.text() == text and ed.value() == expected


def test_a_given_value_comes_back_when_the_range_widens_again(editor):
    ed = editor("x", 50.0)
    got = record(ed)
    ed.setOptions(maximum=10.0)
    ed.setOptions(maximum=100.0)
    assert ed.value() == 50.0 and got == [10.0, 50.0]


def test_a_value_changed_elsewhere_is_not_overridden(editor):
    ed = editor("x", 5000.0)
    ed.valueSpinBox.setValue(12.34)      # as the user's input would
    ed.setOptions(decimals=1)
    assert ed.value() == 12.3


# FieldEditor: NaN

def same(got, expected):
    """Lists of floats equal, NaN matching NaN."""
    return len(got) == len(expected) and all(
        a == b or (math.isnan(a) and math.isnan(b)) for a, b in zip(got, expected))


def type_in(qtbot, ed, text):
    edit = ed.valueSpinBox.lineEdit()
    edit.selectAll()
    if text:
        qtbot.keyClicks(edit, text)
    else:
        qtbot.keyClick(edit, QtCore.Qt.Key.Key_Delete)
    qtbot.keyClick(edit, QtCore.Qt.Key.Key_Return)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("given", ["constructor", "setValue", "setOptions"])
def test_nan_reads_nan_through_later_options(editor, kind, given):
    ed = editor("su", NAN if given == "constructor" else 5.0, SpinBox=kind)
    got = record(ed)
    if given == "setValue":
        ed.setValue(NAN)
    elif given == "setOptions":
        ed.setOptions(value=NAN)
    ed.setOptions(minimum=0.0, maximum=1e6, suffix=" kPa", readOnly=True)
    ed.setValue(NAN)
    assert ed.valueSpinBox.text() == "nan kPa" and math.isnan(ed.value())
    assert same(got, [] if given == "constructor" else [NAN])
    assert (ed.valueSpinBox.minimum(), ed.valueSpinBox.maximum()) == (0.0, 1e6)

    ed.setValue(0.0)                # the minimum itself is a value again
    assert ed.value() == 0.0 and ed.valueSpinBox.text() != "nan"
    assert same(got[-1:], [0.0])


def test_nan_is_notified_by_the_switch(editor):
    ed = editor("su", NAN, False)
    got = record(ed)
    button_of(ed).click()
    assert same(got, [NAN]) and ed.isEnabled() and ed.valueSpinBox.text() == "nan"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("typed,value", [
    ("1.5", 1.5),      # typed whole: the text is not redrawn under the keys
    ("0", 0.0),        # the minimum itself
    ("", NAN),         # erased and confirmed: the value stays
    ("nan", NAN),
])
def test_typing_over_nan(qtbot, editor, kind, typed, value):
    ed = editor("w", NAN, SpinBox=kind)
    ed.setOptions(minimum=0.0, maximum=100.0, decimals=1, suffix=" %")
    got = record(ed)
    type_in(qtbot, ed, typed)
    assert same([ed.value()], [value])
    assert same(got[-1:], [] if math.isnan(value) else [value])
    if math.isnan(value):
        assert ed.valueSpinBox.text() == "nan %"
    else:
        assert ed.valueSpinBox.text() == format(value, ".1f" if kind is QtWidgets.QDoubleSpinBox
                                                else ".3e") + " %"
        ed.valueSpinBox.setValue(0.0)       # later, the minimum shows as a number
        assert ed.valueSpinBox.text() != "nan" and ed.value() == 0.0


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("value,text", [(NAN, "nan"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_values_that_are_not_finite_show_with_prefix_and_suffix(editor, kind, value, text):
    ed = editor("E", value, SpinBox=kind)
    got = record(ed)
    ed.setOptions(suffix=" kPa", prefix="~", minimum=-1e6, maximum=1e6, readOnly=True)
    assert ed.valueSpinBox.text() == f"~{text} kPa" and same([ed.value()], [value])
    ed.setValue(value)                   # the same value again: no change
    assert got == []
    other = -value if math.isinf(value) else math.inf
    ed.setValue(other)
    assert same(got, [other]) and ed.valueSpinBox.text() == f"~{format(other)} kPa"
    ed.setValue(12.0)
    assert got[-1] == 12.0 and ed.value() == 12.0 and ed.valueSpinBox.text().startswith("~1")
    ed.setValue(-1e6)                    # the minimum is a number again
    assert ed.value() == -1e6 and "inf" not in ed.valueSpinBox.text()


@pytest.mark.parametrize("kind", KINDS)
def test_editing_finished_on_an_editor_given_only_its_first_value(qtbot, editor, kind):
    ed = editor("y", 1.0, SpinBox=kind)
    ed.valueSpinBox.editingFinished.emit()
    ed.valueSpinBox.lineEdit().textEdited.emit("2")
    ed.valueSpinBox.editingFinished.emit()
    assert ed.value() == 1.0
    bare = editor("z", math.inf)
    bare.valueSpinBox.editingFinished.emit()
    assert bare.value() == math.inf


def test_stepping_away_from_nan(qtbot, editor):
    ed = editor("w", NAN)
    ed.setOptions(minimum=0.0, maximum=100.0)
    got = record(ed)
    ed.valueSpinBox.stepUp()
    assert ed.value() == 1.0 and got == [1.0]
    ed.valueSpinBox.stepDown()
    assert ed.value() == 0.0 and ed.valueSpinBox.text() == "0.00" and got == [1.0, 0.0]


# FieldEditor: options

@pytest.mark.parametrize("option,value,read", [
    ("toolTip", "mean 3", lambda ed: (ed.toolTip(), ed.valueSpinBox.toolTip())),
    ("styleSheet", "color: red", lambda ed: (ed.styleSheet(), ed.valueSpinBox.styleSheet())),
    ("decimals", 3, lambda ed: ed.valueSpinBox.decimals()),
    ("suffix", " kPa", lambda ed: ed.valueSpinBox.suffix()),
    ("minimum", 10.0, lambda ed: (ed.valueSpinBox.minimum(), ed.value())),
    ("maximum", 1.0, lambda ed: (ed.valueSpinBox.maximum(), ed.value())),
    ("singleStep", 0.5, lambda ed: ed.valueSpinBox.singleStep()),
    ("readOnly", True, lambda ed: ed.valueSpinBox.isReadOnly()),
    ("text", "other", lambda ed: (ed.label.text(), ed.name)),
    ("value", 7.5, lambda ed: ed.valueSpinBox.value()),
])
def test_each_option_reaches_its_widget(editor, option, value, read):
    expected = {
        "toolTip": ("mean 3", ""), "styleSheet": ("color: red", ""), "minimum": (10.0, 10.0),
        "maximum": (1.0, 1.0), "text": ("other", "x"),
    }.get(option, value)
    ed = editor("x", 5.0)
    ed.setOptions(**{option: value})
    assert read(ed) == expected


def test_enabled_option_disables_the_whole_row(editor):
    ed = editor("x", 5.0, True)
    ed.setOptions(enabled=False)
    assert not ed.isEnabled() and ed.valueSpinBox.isEnabledTo(ed)
    assert not button_of(ed).isEnabled()


def test_disabled_ancestor(keep, editor):
    parent = keep(QtWidgets.QWidget())
    ed = editor("x", 5.0, True, parent)
    parent.setEnabled(False)
    assert not ed.isEnabled()


def test_unknown_option_stops_with_earlier_options_kept(editor):
    ed = editor("x", 5.0)
    with pytest.raises(AttributeError) as err:
        ed.setOptions(decimals=3, Bogus=1, suffix=" m")
    assert str(err.value) == "FieldEditor has no attribute Bogus"
    assert ed.valueSpinBox.decimals() == 3 and ed.valueSpinBox.suffix() == ""


def test_a_setter_s_own_error_passes_with_earlier_options_kept(editor):
    ed = editor("x", 5.0)
    with pytest.raises(TypeError):
        ed.setOptions(suffix=" m", decimals="three", readOnly=True)
    assert ed.valueSpinBox.suffix() == " m" and not ed.valueSpinBox.isReadOnly()


def test_no_options_change_nothing(editor):
    ed = editor("x", 5.0)
    got = record(ed)
    ed.setOptions()
    assert got == [] and ed.valueSpinBox.decimals() == 2 and ed.value() == 5.0


def test_screenshot(editor, tmp_path):
    ed = editor("E50", 5000.0, False)
    ed.setOptions(decimals=0, suffix=" kPa", toolTip="E50")
    ed.resize(320, 40)
    pixmap = ed.grab()
    assert pixmap.save(str(tmp_path / "editor.png"))
    assert ed.valueSpinBox.text() == "5000 kPa"
    image = pixmap.toImage()
    assert len({image.pixel(x, y) for x in range(0, image.width(), 4)
                for y in range(0, image.height(), 4)}) > 3
