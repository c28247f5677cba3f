import math
import os
import warnings

import pytest
from qtpy import QtCore

import vqk.config
from vqk.config import config


@pytest.fixture
def restore():
    saved = dict(vars(config))
    yield
    vars(config).clear()
    vars(config).update(saved)


@pytest.fixture
def language(restore, monkeypatch):
    """config.language read afresh with VQK_LANGUAGE set to the value given
    (None: unset)."""

    def read(value):
        vars(config).pop("_language", None)
        if value is None:
            monkeypatch.delenv("VQK_LANGUAGE", raising=False)
        elif isinstance(value, bytes):
            monkeypatch.setitem(os.environb, b"VQK_LANGUAGE", value)
        else:
            monkeypatch.setenv("VQK_LANGUAGE", value)
        return config.language

    return read


def test_defaults(language):
    assert config is vqk.config.config
    assert config.verbose is False
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert language(None) == language("") == QtCore.QLocale.system().name()
    # read once, then kept
    assert config.language is config.language


@pytest.mark.parametrize("value, expected", [("zh_CN", "zh_CN"), ("zh", "zh_CN"), ("de", "de_DE"),
                                             ("en_US.UTF-8", "en_US"), ("C", "C")])
def test_language_from_the_environment(language, value, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert language(value) == expected


@pytest.mark.parametrize("value", ["klingon", "xx", "123"])
def test_unknown_language_falls_back_to_english_with_a_warning(language, value):
    with pytest.warns(UserWarning, match=rf"VQK_LANGUAGE='{value}' is no language Qt knows; texts stay in English"):
        assert language(value) == "C"
    assert QtCore.QLocale(config.language).language() == QtCore.QLocale.Language.C


@pytest.mark.parametrize("value, shown", [(b"zh_CN\xff", "'zh_CN\\udcff'"), (b"\xe4\xb8", "'\\udce4\\udcb8'")])
def test_an_undecodable_language_is_an_unknown_one(language, value, shown):
    with pytest.warns(UserWarning) as caught:
        assert language(value) == "C"
    assert [str(w.message) for w in caught] == [f"VQK_LANGUAGE={shown} is no language Qt knows; texts stay in English"]


def test_settings_are_assignable(restore):
    config.verbose = True
    config.language = "zh_CN"
    assert vqk.config.config.verbose is True and vqk.config.config.language == "zh_CN"


def test_cache_bytes(restore):
    assert config.cache_bytes == 10**9
    config.cache_bytes = 5
    assert config.cache_bytes == 5 and type(config).cache_bytes.__doc__.startswith("The bound")
    for bad in (-1, 1.5, "1 GB", True, None):
        with pytest.raises(ValueError, match="cache_bytes must be a whole number of bytes, 0 or more"):
            config.cache_bytes = bad
    assert config.cache_bytes == 5
    config.cache_bytes = 10**30                     # no bound in practice
    assert config.cache_bytes == 10**30


def test_symbolic_budget(restore):
    assert (config.symbolic_seconds, config.symbolic_bytes) == (5.0, 10**9)
    config.symbolic_seconds, config.symbolic_bytes = 2, 10**30
    assert (config.symbolic_seconds, config.symbolic_bytes) == (2.0, 10**30)
    assert type(config.symbolic_seconds) is float
    for bad in (0, -1.0, math.inf, math.nan, "5", True, None):
        with pytest.raises(ValueError, match="symbolic_seconds must be a number of seconds above 0"):
            config.symbolic_seconds = bad
    for bad in (0, 1.5, "1 GB", True, None):
        with pytest.raises(ValueError, match="symbolic_bytes must be a whole number of bytes, 1 or more"):
            config.symbolic_bytes = bad
    assert (config.symbolic_seconds, config.symbolic_bytes) == (2.0, 10**30)
