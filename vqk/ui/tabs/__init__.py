"""Tabs of the main window."""

from ... import _lazy_exports

# Tab classes by name and the module that holds them; importing one tab
# module builds nothing else.
_exports = {
    "LookupPane": ".lookuppane",
    "StiffPane": ".stiffpane",
}

__all__ = sorted(_exports)
__getattr__, __dir__ = _lazy_exports(__name__, _exports)
