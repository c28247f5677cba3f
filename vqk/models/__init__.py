"""Prediction models."""

from .. import _lazy_exports

# Model classes by name and the module that holds them.
_exports = {
    "ANN": ".ann",
    "Jointdist": ".jointdist",
    "Model": ".model",
}

__all__ = sorted(_exports)
__getattr__, __dir__ = _lazy_exports(__name__, _exports)
