"""Widgets."""

from ... import _lazy_exports

# Widget classes by name and the module that holds them; importing one widget
# module builds nothing else.
_exports = {
    "ConsolePane": ".consolepane",
    "FieldEditor": ".fieldeditor",
    "FormulaView": ".formulaview",
    "PageFrame": ".pageframe",
    "ScientificDoubleSpinBox": ".scientificspinbox",
    "SplashScreen": ".splashscreen",
}

__all__ = sorted(_exports)
__getattr__, __dir__ = _lazy_exports(__name__, _exports)
