"""Velquist: estimates of unmeasured soil parameters from a database of measured ones."""


def _lazy_exports(package, exports):
    """Module __getattr__ and __dir__ for a package whose names load on first access.

    `exports` maps each name to the module (relative to `package`) that holds it, so
    importing the package, or one of its modules, loads nothing else.
    """
    from importlib import import_module
    import sys

    def __getattr__(name):
        if name not in exports:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(import_module(exports[name], package), name)
        setattr(sys.modules[package], name, value)
        return value

    def __dir__():
        return sorted(set(vars(sys.modules[package])) | set(exports))

    return __getattr__, __dir__
