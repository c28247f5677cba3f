"""Prediction models."""


def __getattr__(name):
    # Loaded on first use, so importing the package stays light.
    if name == "Jointdist":
        from .jointdist import Jointdist

        return Jointdist
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
