import functools

import pytest

from vqk.decorators import timing


class Model:
    def method(self, x: int, *, y=2) -> tuple:
        """Add."""
        if x is None:
            raise KeyError("x")
        return (self, x, y)

    method.marker = "kept"
    timed = timing(method)


def test_keeps_identity_of_the_wrapped_method():
    w = Model.timed
    assert w.__name__ == "method" and w.__qualname__ == "Model.method"
    assert w.__doc__ == "Add." and w.__module__ == __name__
    assert w.__wrapped__ is Model.method and w.marker == "kept"
    assert w.__annotations__ == {"x": int, "return": tuple}


def test_binds_as_method_and_passes_calls_through(capsys):
    m = Model()
    assert m.timed(1, y=3) == (m, 1, 3)
    assert Model.timed(m, 4) == (m, 4, 2)
    with pytest.raises(KeyError, match="x"):
        m.timed(None)
    assert capsys.readouterr() == ("", "")


def test_wraps_any_callable_and_nests():
    double = timing(timing(functools.partial(pow, 2)))
    assert double(5) == 32
    assert timing(len).__name__ == "len"
