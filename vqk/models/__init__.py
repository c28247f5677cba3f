"""Prediction models."""

# Model classes by name and the module that holds them; a module loads on
# first access of one of its names, so importing the package stays light.
_exports = {
    "Jointdist": ".jointdist",
}

__all__ = sorted(_exports)


def __getattr__(name):
    if name not in _exports:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(_exports[name], __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_exports))
