import pytest

import vqk.config
from vqk.config import config


@pytest.fixture
def restore():
    saved = dict(vars(config))
    yield
    vars(config).clear()
    vars(config).update(saved)


def test_defaults():
    assert config is vqk.config.config
    assert config.language == "en_US"
    assert config.verbose is False


def test_settings_are_assignable(restore):
    config.verbose = True
    config.language = "zh_CN"
    assert vqk.config.config.verbose is True and vqk.config.config.language == "zh_CN"
