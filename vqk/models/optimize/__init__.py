"""Optimizers by registry name."""
