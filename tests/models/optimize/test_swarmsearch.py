import abc
import inspect
import types

import numpy as np
import pydantic
import pytest

from vqk.models.optimize import swarmsearch as ss
from vqk.models.optimize.optimizer import OptimizerBase, OptimizerResult, registry
from vqk.pydantic import HashableBaseModelIO

CLASSES = {
    "SKO-DE": (ss.SKODE, "DE", ss.SKODEOptions, ss.SKODEResult),
    "SKO-GA": (ss.SKOGA, "GA", ss.SKOGAOptions, ss.SKOGAResult),
    "SKO-PSO": (ss.SKOPSO, "PSO", ss.SKOPSOOptions, ss.SKOPSOResult),
    "SKO-SA": (ss.SKOSA, "SA", ss.SKOSAOptions, ss.SKOSAResult),
    "SKO-AFSA": (ss.SKOAFSA, "AFSA", ss.SKOAFSAOptions, ss.SKOAFSAResult),
}


def bowl(x, center=0.25):
    return float(np.sum((np.asarray(x) - center) ** 2))


class FakeHeuristic:
    """Records how it was built; run() returns `returns`; attributes from `attributes`."""

    built = []
    returns = (np.array([0.5]), 0.125)
    attributes = {"best_x": np.array([0.5]), "best_y": 0.125}

    def __init__(self, func, **kwargs):
        self.func = func
        self.kwargs = kwargs
        FakeHeuristic.built.append(self)
        for k, v in self.attributes.items():
            setattr(self, k, v)

    def run(self):
        self.value = self.func(np.array([0.5]))
        return self.returns


@pytest.fixture
def fake(monkeypatch):
    """Subclasses of the registered optimizers whose heuristic is FakeHeuristic."""
    monkeypatch.setattr(FakeHeuristic, "built", [])

    def probe(cls, result=ss.SKOAFSAResult):
        return types.new_class(
            "Probe" + cls.__name__,
            (cls,),
            exec_body=lambda ns: ns.update(optimizer=property(lambda self: FakeHeuristic), ResultType=result),
        )

    return probe


# ---------------------------------------------------------------- records


@pytest.mark.filterwarnings("ignore:Pydantic serializer warnings")
def test_option_defaults():
    pso = ss.SKOPSOOptions().model_dump()
    assert list(pso.items()) == [
        ("pop", 40),
        ("max_iter", 150),
        ("lb", -100000.0),
        ("ub", 100000.0),
        ("w", 0.8),
        ("c1", 0.5),
        ("c2", 0.5),
        ("constraint_eq", ()),
        ("constraint_ueq", ()),
        ("verbose", False),
        ("dim", None),
    ]
    assert pso["verbose"] is False
    sa = ss.SKOSAOptions().model_dump()
    assert sa == {"T_max": 100, "T_min": 1e-07, "L": 300, "max_stay_counter": 150}
    assert type(sa["T_max"]) is int
    for record in (ss.SKODEOptions, ss.SKOGAOptions):
        dump = record().model_dump()
        assert (dump["lb"], dump["ub"]) == (-1, 1) and type(dump["lb"]) is int
        assert dump["constraint_eq"] == dump["constraint_ueq"] == ()
    assert list(ss.SKODEOptions().model_dump()) == [
        "F", "size_pop", "max_iter", "prob_mut", "lb", "ub", "constraint_eq", "constraint_ueq"
    ]
    ga = ss.SKOGAOptions().model_dump()
    assert (ga["precision"], ga["early_stop"], ga["prob_mut"]) == (1e-07, None, 0.3)
    assert ss.SKOAFSAOptions().model_dump() == {
        "size_pop": 50, "max_iter": 300, "max_try_num": 100, "step": 0.5, "visual": 0.3, "q": 0.98, "delta": 0.5
    }


def test_option_validation():
    assert ss.SKODEOptions(lb=[0.1, 0.2], ub=2).lb == [0.1, 0.2]
    with pytest.raises(pydantic.ValidationError):
        ss.SKOPSOOptions(pop="many")


@pytest.mark.parametrize(
    "record, base, fields",
    [
        (ss.SKOOptimizerResult, OptimizerResult, ["x", "y", "best_x", "best_y"]),
        (ss.SKOAFSAResult, ss.SKOOptimizerResult, ["x", "y", "best_x", "best_y"]),
        (
            ss.SKOGeneticAlgorithmResult,
            ss.SKOOptimizerResult,
            ["x", "y", "best_x", "best_y", "generation_best_X", "generation_best_Y", "all_history_Y", "all_history_FitV"],
        ),
        (ss.SKODEResult, ss.SKOGeneticAlgorithmResult, None),
        (ss.SKOGAResult, ss.SKOGeneticAlgorithmResult, None),
        (
            ss.SKOPSOResult,
            ss.SKOOptimizerResult,
            ["x", "y", "best_x", "best_y", "pbest_x", "pbest_y", "gbest_x", "gbest_y", "gbest_y_hist"],
        ),
        (
            ss.SKOSAResult,
            ss.SKOOptimizerResult,
            ["x", "y", "best_x", "best_y", "generation_best_X", "generation_best_Y", "best_x_history", "best_y_history"],
        ),
    ],
)
def test_result_records(record, base, fields):
    assert record.__bases__ == (base,)
    expected = fields or list(ss.SKOGeneticAlgorithmResult.model_fields)
    assert list(record.model_fields) == expected
    assert all(f.is_required() for f in record.model_fields.values())


def test_options_base_records():
    assert ss.SKOOptimizerOptions.__bases__ == (HashableBaseModelIO,)
    assert ss.SKOOptimizerOptions.model_fields == {}


def test_result_from_attributes():
    minimal = types.SimpleNamespace(x=np.array([0.1]), y=np.array([0.2]), best_x=[0.1], best_y=np.float64(0.2))
    r = ss.SKOAFSAResult.model_validate(minimal, from_attributes=True)
    assert (r.x, r.y, r.best_x, r.best_y) == ([0.1], 0.2, [0.1], 0.2)
    for record in (ss.SKOGAResult, ss.SKOPSOResult, ss.SKOSAResult):
        with pytest.raises(pydantic.ValidationError):
            record.model_validate(minimal, from_attributes=True)
    assert hash(r) == hash(ss.SKOAFSAResult.model_validate(minimal, from_attributes=True))


# ---------------------------------------------------------------- classes


def test_registration_and_classes():
    swarm_names = [n for n in registry if n.startswith("SKO-")]
    assert swarm_names == ["SKO-DE", "SKO-GA", "SKO-PSO", "SKO-SA", "SKO-AFSA"]
    for name, (cls, tag, options, result) in CLASSES.items():
        assert registry[name] is cls is getattr(ss, cls.__name__)
        assert cls.__bases__ == (ss.SKOOptimizer,)
        assert cls.method == tag and cls.ResultType is result
        assert set(options.model_fields) <= set(cls.options)
    dicts = [cls.options for cls, *_ in CLASSES.values()]
    assert len({id(d) for d in dicts}) == 5
    assert all(d is not OptimizerBase.options for d in dicts)
    assert ss.SKOOptimizer.__bases__ == (OptimizerBase, abc.ABC)
    assert isinstance(ss.SKOOptimizer, abc.ABCMeta)
    assert "options" not in vars(ss.SKOOptimizer)


def test_optimizer_property():
    prop = vars(ss.SKOOptimizer)["optimizer"]
    assert prop.__doc__ == "Return the optimizer class to be used for optimization"
    assert prop.fget.__annotations__ == {"return": "Type[Union['DE', 'GA', 'PSO', 'SA', 'AFSA']]"}
    assert vars(ss.SKOPSO)["optimizer"].fget.__annotations__ == {"return": "Type[PSO]"}
    with pytest.raises(NotImplementedError):
        ss.SKOOptimizer(bowl, np.array([0.5])).optimizer
    pytest.importorskip("sko")
    import sko.DE
    import sko.PSO

    de = ss.SKODE(bowl, np.array([0.5]))
    assert de.optimizer is sko.DE.DE
    assert ss.SKOPSO(bowl, np.array([0.5])).optimizer is sko.PSO.PSO


def test_optimize_is_declared_to_return_the_result_record():
    optimize = ss.SKOOptimizer.optimize
    assert inspect.signature(optimize).return_annotation is ss.SKOOptimizerResult
    assert optimize.__annotations__ == {"return": ss.SKOOptimizerResult}
    assert all(cls.optimize is optimize for cls, *_ in CLASSES.values())


def test_base_construction_errors():
    with pytest.raises(AttributeError):
        ss.SKOOptimizer(bowl, np.array([0.5]), bounds=np.array([[0.0, 1.0]]))
    with pytest.raises(TypeError):
        ss.SKODE(bowl, np.array([0.5]), bounds=[[0.0, 1.0]])


# ---------------------------------------------------------------- setup and options


def test_first_pso_with_bounds(fake):
    probe = fake(ss.SKOPSO)
    opt = probe(bowl, np.array([0.43]), bounds=np.array([[0.01, 1.0]]))
    expected = dict(ss.SKOPSOOptions().model_dump(), lb=[0.01], ub=[1.0], max_iter=1000)
    assert ss.SKOPSO.options == expected and opt.options is ss.SKOPSO.options
    opt.optimize()
    (heuristic,) = FakeHeuristic.built
    assert heuristic.kwargs == dict(expected, n_dim=1)
    assert ss.SKOPSO.options["n_dim"] == 1


def test_afsa_ignores_bounds(fake):
    fake(ss.SKOAFSA)(bowl, np.array([0.4, 0.5]), bounds=np.array([[0.0, 1.0], [0.0, 1.0]]), maxiter=7).optimize()
    (heuristic,) = FakeHeuristic.built
    assert heuristic.kwargs == dict(ss.SKOAFSAOptions().model_dump(), max_iter=7, n_dim=2)


def test_sa_receives_start_vector(fake):
    x0 = np.array([0.4, 0.5])
    fake(ss.SKOSA)(bowl, x0, bounds=np.array([[0.0, 1.0], [-1.0, 2.0]])).optimize()
    (heuristic,) = FakeHeuristic.built
    assert heuristic.kwargs.pop("x0") is x0
    assert heuristic.kwargs == dict(ss.SKOSAOptions().model_dump(), lb=[0.0, -1.0], ub=[1.0, 2.0], max_iter=1000)


@pytest.mark.parametrize(
    "cls, lb, ub",
    [(ss.SKODE, -1, 1), (ss.SKOGA, -1, 1), (ss.SKOPSO, -100000.0, 100000.0)],
)
def test_without_bounds_keeps_what_the_dictionary_holds(cls, lb, ub):
    cls(bowl, np.array([0.5]))
    assert (cls.options["lb"], cls.options["ub"]) == (lb, ub)
    cls(bowl, np.array([0.5]), bounds=np.array([[0.2, 0.8]]))
    cls(bowl, np.array([0.5]))
    assert (cls.options["lb"], cls.options["ub"]) == ([0.2], [0.8])


def test_options_stay_per_class():
    ss.SKOGA(bowl, np.array([0.5]), prob_mut=0.05)
    ss.SKOGA(bowl, np.array([0.5]))
    assert ss.SKOGA.options["prob_mut"] == 0.05
    assert ss.SKODE.options["prob_mut"] == 0.3
    assert "prob_mut" not in OptimizerBase.options


@pytest.mark.parametrize(
    "kwargs, max_iter",
    [({}, 1000), ({"maxiter": 50}, 50), ({"max_iter": 10}, 1000), ({"max_iter": 10, "maxiter": 20}, 20)],
)
def test_max_iter_comes_from_maxiter(kwargs, max_iter):
    for cls in (ss.SKODE, ss.SKOSA, ss.SKOAFSA):
        cls(bowl, np.array([0.5]), **kwargs)
        assert cls.options["max_iter"] == max_iter


def test_callback_and_maxfun_play_no_part(fake):
    called = []
    fake(ss.SKODE)(bowl, np.array([0.5]), callback=called.append, maxfun=3).optimize()
    assert called == []
    assert "maxfun" not in FakeHeuristic.built[0].kwargs


def test_n_dim_is_the_element_count(fake):
    fake(ss.SKOGA)(bowl, np.zeros((2, 3))).optimize()
    assert FakeHeuristic.built[0].kwargs["n_dim"] == 6


def test_start_vector_without_size(fake):
    with pytest.raises(AttributeError):
        fake(ss.SKOGA)(bowl, [0.5]).optimize()
    assert FakeHeuristic.built == []


# ---------------------------------------------------------------- optimize


def test_result_and_objective_wrapper(fake, monkeypatch):
    monkeypatch.setattr(FakeHeuristic, "returns", (np.array([0.75]), np.array([0.0625])))
    monkeypatch.setattr(FakeHeuristic, "attributes", {"best_x": [0.7], "best_y": 0.09})
    seen = []

    def objective(x, a, b):
        seen.append((x, a, b))
        return -1.0

    opt = fake(ss.SKOPSO)(objective, np.array([0.5]), args=(1, 2))
    result = opt.optimize()
    assert type(result) is ss.SKOAFSAResult
    assert (result.x, result.y, result.best_x, result.best_y) == ([0.75], 0.0625, [0.7], 0.09)
    heuristic = FakeHeuristic.built[0]
    assert heuristic.value == -1.0 and seen[0][1:] == (1, 2)
    # the wrapper reads objective_function and args afresh at every call
    opt.args = (3, 4)
    opt.objective_function = lambda x, a, b: a * b
    assert heuristic.func(np.array([0.1])) == 12


def test_optimize_twice_builds_two_heuristics(fake):
    opt = fake(ss.SKODE)(bowl, np.array([0.5]))
    first, second = opt.optimize(), opt.optimize()
    assert first == second and first is not second
    a, b = FakeHeuristic.built
    assert a is not b and a.kwargs == b.kwargs


@pytest.mark.parametrize(
    "returns, error, text",
    [
        ((1, 2, 3), ValueError, r"too many values to unpack \(expected 2\)"),
        ((1,), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_run_must_return_two_values(fake, monkeypatch, returns, error, text):
    monkeypatch.setattr(FakeHeuristic, "returns", returns)
    with pytest.raises(error, match=text):
        fake(ss.SKODE)(bowl, np.array([0.5])).optimize()


def test_missing_result_attribute(fake):
    with pytest.raises(pydantic.ValidationError):
        fake(ss.SKOPSO, result=ss.SKOPSOResult)(bowl, np.array([0.5])).optimize()


def test_errors_of_objective_pass_through():
    pytest.importorskip("sko")

    def failing(x):
        raise ArithmeticError("objective failed")

    for cls in (ss.SKODE, ss.SKOSA):
        with pytest.raises(ArithmeticError, match="objective failed"):
            cls(failing, np.array([0.5]), size_pop=4, maxiter=2).optimize()


@pytest.mark.parametrize("name", list(CLASSES))
def test_real_heuristic_records(name):
    pytest.importorskip("sko")
    cls, _, _, result_type = CLASSES[name]
    small = {
        "SKO-DE": {"size_pop": 6},
        "SKO-GA": {"size_pop": 6},
        "SKO-PSO": {"pop": 6},
        "SKO-SA": {"L": 5, "T_max": 1, "T_min": 0.01},
        "SKO-AFSA": {"size_pop": 4, "max_try_num": 3},
    }[name]
    np.random.seed(3)
    result = cls(bowl, np.array([0.5, 0.5]), bounds=np.array([[0.0, 1.0], [0.0, 1.0]]), maxiter=5, **small).optimize()
    assert type(result) is result_type
    assert len(result.x) == 2 and type(result.y) is float
    assert result.best_y == result.y and result.best_x == result.x
    if name == "SKO-PSO":
        assert len(result.gbest_y_hist) == 5 and result.gbest_y == result.y
    if name in ("SKO-DE", "SKO-GA"):
        assert len(result.generation_best_Y) == 5
