"""Velquist: estimates of unmeasured soil parameters from a database of measured ones."""
