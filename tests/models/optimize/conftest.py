import pytest

from vqk.models.optimize import swarmsearch
from vqk.models.optimize.optimizer import OptimizerBase, registry

SWARM_CLASSES = [
    swarmsearch.SKODE,
    swarmsearch.SKOGA,
    swarmsearch.SKOPSO,
    swarmsearch.SKOSA,
    swarmsearch.SKOAFSA,
]


@pytest.fixture(autouse=True)
def restore_class_state():
    """Options dictionaries and the registry are class/module level: put them back."""
    dicts = [OptimizerBase.options] + [cls.options for cls in SWARM_CLASSES]
    saved = [dict(d) for d in dicts]
    saved_registry = dict(registry)
    yield
    for d, content in zip(dicts, saved):
        d.clear()
        d.update(content)
    registry.clear()
    registry.update(saved_registry)


@pytest.fixture
def empty_options():
    """Start with an empty shared options dictionary of the base class."""
    OptimizerBase.options.clear()
    return OptimizerBase.options

