import sys

import pytest
from qtpy import QtCore, QtGui, QtWidgets

from vqk.ui.widgets.fieldeditor import FieldEditor
from vqk.ui.widgets.scientificspinbox import ScientificDoubleSpinBox

State = QtGui.QValidator.State
BIG = sys.float_info.max


@pytest.fixture
def box(keep):
    return keep(ScientificDoubleSpinBox())


def test_a_spin_box_with_the_whole_double_range(box):
    assert isinstance(box, QtWidgets.QDoubleSpinBox)
    assert (box.minimum(), box.maximum(), box.value()) == (-BIG, BIG, 0.0)
    assert box.text() == "0.000e+00"


@pytest.mark.parametrize("value,text", [
    (1.234e-4, "1.234e-04"),
    (1 / 3, "3.333e-01"),
    (-2.5e300, "-2.500e+300"),
    (123456789.123456789, "1.235e+08"),
    (1.2345678901234567e-300, "1.235e-300"),
    (BIG, "1.798e+308"),
])
def test_values_are_kept_whole_and_shown_in_scientific_notation(box, value, text):
    got = []
    box.valueChanged.connect(got.append)
    box.setValue(value)
    assert box.value() == value and box.text() == text
    assert got == [value] and type(got[0]) is float


@pytest.mark.parametrize("typed,value", [("3.5e-2", 0.035), ("-7E3", -7000.0), ("12", 12.0),
                                         (".5e-300", 0.5e-300)])
def test_typed_text_is_read_back(qtbot, box, typed, value):
    box.setSuffix(" kPa")
    got = []
    box.valueChanged.connect(got.append)
    box.lineEdit().selectAll()
    qtbot.keyClicks(box.lineEdit(), typed)
    qtbot.keyClick(box.lineEdit(), QtCore.Qt.Key.Key_Return)
    assert box.value() == value and got[-1] == value
    assert box.text() == format(value, ".3e") + " kPa"


@pytest.mark.parametrize("text,state", [
    ("1.5e-3", State.Acceptable), ("+2E+5 kPa", State.Acceptable), ("", State.Intermediate),
    ("-", State.Intermediate), ("1e", State.Intermediate), ("1e999", State.Intermediate),
    ("abc", State.Invalid), ("1,5", State.Invalid), ("nan", State.Invalid), ("1e5e", State.Invalid),
])
def test_validation(box, text, state):
    box.setSuffix(" kPa")
    assert box.validate(text, 0) == state


def test_a_range_set_later_counts(box):
    box.setMaximum(10.0)
    assert box.validate("1e2", 0) == State.Intermediate and box.validate("1e1", 0) == State.Acceptable
    assert box.valueFromText("oops") == box.value()


@pytest.mark.parametrize("kind", [QtWidgets.QDoubleSpinBox, ScientificDoubleSpinBox])
def test_the_special_value_text_reads_as_the_minimum(keep, kind):
    spin = keep(kind())
    spin.setRange(-5.0, 5.0)
    spin.setSpecialValueText("nan")
    spin.setValue(-5.0)
    assert spin.text() == "nan" and spin.valueFromText("nan") == -5.0


def test_as_the_editor_s_spin_box(keep):
    ed = keep(FieldEditor("G0", 1.5e-5, SpinBox=ScientificDoubleSpinBox))
    ed.setOptions(readOnly=True, suffix=" kPa", maximum=1000000.0)
    assert ed.value() == 1.5e-5 and ed.valueSpinBox.text() == "1.500e-05 kPa"
    assert ed.valueSpinBox.isReadOnly()


def test_a_long_paste_leaves_the_box_alive(run_python):
    # In a child: the regular expressions this replaced overflowed the stack.
    code = """
from qtpy import QtGui, QtWidgets
from vqk.ui.widgets.scientificspinbox import ScientificDoubleSpinBox
app = QtWidgets.QApplication([])
box = ScientificDoubleSpinBox()
box.show()
states = []
for text in ("7" * 50000, "1." + "5" * 50000 + "e-3", "-" + "9" * 50000 + "e"):
    QtWidgets.QApplication.clipboard().setText(text)
    box.lineEdit().selectAll()
    box.lineEdit().paste()
    app.processEvents()
    states.append(box.validate(text, 0).name)
box.lineEdit().selectAll()
box.lineEdit().insert("2.5e3")
box.interpretText()
print(states, box.value())
"""
    out = run_python(code, env={"QT_QPA_PLATFORM": "offscreen"}, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['Intermediate', 'Acceptable', 'Intermediate'] 2500.0"
