"""Optimizers by registry name."""

from typing_extensions import Literal

from . import localsearch, swarmsearch

Optimizers = Literal[
    "Scipy-LBFGSB",
    "Scipy-NelderMead",
    "Scipy-Powell",
    "Scipy-TNC",
    "SKO-GA",
    "SKO-DE",
    "SKO-PSO",
    "SKO-SA",
    "SKO-AFSA",
]

__all__ = ["Optimizers", "localsearch", "swarmsearch"]
