import subprocess
import sys
import textwrap

import numpy as np
import pydantic
import pytest

from vqk.models.optimize import optimizer
from vqk.models.optimize.optimizer import (
    OptimizerBase,
    OptimizerOptions,
    OptimizerResult,
    Registry,
    register,
    registry,
)
from vqk.pydantic import HashableBaseModelIO


def objective(x):
    return float(np.sum(x**2))


class Shared(OptimizerBase):
    """Uses the base class's options dictionary."""


class OtherShared(OptimizerBase):
    pass


class Own(OptimizerBase):
    options = {}


class Foo:
    pass


class FooChild(Foo):
    pass


# ---------------------------------------------------------------- records


def test_records():
    assert issubclass(OptimizerOptions, HashableBaseModelIO)
    assert OptimizerOptions.model_fields == {}
    assert list(OptimizerResult.model_fields) == ["x", "y"]
    r = OptimizerResult(x=[0.5], y=0.1)
    assert (r.x, r.y) == ([0.5], 0.1)
    assert hash(r) == hash(OptimizerResult(x=[0.5], y=0.1))


@pytest.mark.parametrize("kwargs", [{"x": [0.5]}, {"y": 0.1}, {"x": [0.5], "y": "low"}])
def test_result_validation_fails(kwargs):
    with pytest.raises(pydantic.ValidationError):
        OptimizerResult(**kwargs)


@pytest.mark.parametrize(
    "x, y",
    [
        (np.array([0.25, 0.5]), np.float64(1.5)),
        (np.array([0.25, 0.5]), np.array([1.5])),  # a library's best value as array([v])
        ([0.25, 0.5], np.int64(1)),
    ],
)
def test_result_accepts_library_values(x, y):
    r = OptimizerResult(x=x, y=y)
    assert r.x == [0.25, 0.5] and type(r.x[0]) is float
    assert r.y == float(y[0] if np.ndim(y) else y) and type(r.y) is float


def test_result_rejects_arrays_with_several_values():
    with pytest.raises(pydantic.ValidationError):
        OptimizerResult(x=[0.5], y=np.array([1.0, 2.0]))


@pytest.mark.parametrize(
    "obj, doc",
    [
        (OptimizerOptions, "Options of the optimizer"),
        (OptimizerResult, "OptimizeResult for the optimizers"),
        (OptimizerBase, "Base class for optimizers"),
        (OptimizerBase.setup, "Post set up the optimizer"),
        (OptimizerBase.callback, "Callback function that will be evaluated after each iteration"),
        (OptimizerBase.optimize, "Optimize the objective function"),
        (Registry, "Registry of all available models"),
    ],
)
def test_docs(obj, doc):
    assert obj.__doc__ == doc


def test_doc_beginnings():
    assert OptimizerBase.__init__.__doc__.startswith("Initialize the optimizer")
    assert register.__doc__.startswith("Register a new model")


# ---------------------------------------------------------------- base class


def test_base_class_shape():
    assert OptimizerBase.__bases__ == (object,)
    assert type(OptimizerBase) is type
    assert list(OptimizerBase.__annotations__) == [
        "n_obj",
        "objective_function",
        "x0",
        "bounds",
        "maxiter",
        "maxfun",
        "args",
        "options",
        "user_callback",
    ]
    assert OptimizerBase.n_obj == 1
    assert isinstance(OptimizerBase.__dict__["options"], dict)


def test_construction_defaults():
    before = dict(OptimizerBase.options)
    x0 = np.array([1.0, 2.0])
    opt = Shared(objective, x0)
    assert opt.objective_function is objective and opt.x0 is x0
    assert (opt.maxiter, opt.maxfun, opt.args, opt.bounds, opt.user_callback) == (1000, 10000, (), None, None)
    assert "options" not in vars(opt)
    assert OptimizerBase.options == before


def test_construction_by_keyword_stores_unchanged():
    bounds = [[0, 1]]
    cb = print
    opt = Shared(objective_function=objective, x0=[3], args=(1, 2), bounds=bounds, callback=cb, maxiter=7, maxfun=9)
    assert opt.x0 == [3] and opt.bounds is bounds and opt.user_callback is cb
    assert (opt.args, opt.maxiter, opt.maxfun) == ((1, 2), 7, 9)


class TupleChild(tuple):
    pass


@pytest.mark.parametrize(
    "kwargs, argname, given",
    [
        ({"args": None}, "args", "NoneType"),
        ({"args": [1]}, "args", "list"),
        ({"args": TupleChild()}, "args", "TupleChild"),
        ({"maxiter": True}, "maxiter", "bool"),
        ({"maxiter": np.int64(5)}, "maxiter", "int64"),
        ({"maxiter": None}, "maxiter", "NoneType"),
        ({"maxfun": 10.0}, "maxfun", "float"),
        ({"maxfun": None}, "maxfun", "NoneType"),
        ({"args": None, "maxiter": None}, "args", "NoneType"),  # args is checked first
    ],
)
def test_exact_type_checks(kwargs, argname, given):
    before = dict(OptimizerBase.options)
    expected = {"args": "tuple", "maxiter": "int", "maxfun": "int"}[argname]
    opt = Shared.__new__(Shared)
    with pytest.raises(TypeError) as err:
        opt.__init__(objective, np.zeros(1), flag=1, **kwargs)
    text = str(err.value)
    assert argname in text and expected in text and given in text
    assert vars(opt) == {}
    assert OptimizerBase.options == before


@pytest.mark.parametrize(
    "args, text",
    [
        ((objective,), "missing 1 required positional argument: 'x0'"),
        ((objective, [1.0], 3), "takes 3 positional arguments but 4 were given"),
    ],
)
def test_wrong_number_of_arguments(args, text):
    with pytest.raises(TypeError, match=text):
        Shared(*args)


def test_options_merge_into_shared_dictionary():
    shared = OptimizerBase.options
    Shared(objective, [1.0], disp=True, tol=0.5)
    assert OptimizerBase.options is shared
    assert shared["disp"] is True and shared["tol"] == 0.5
    # a later optimizer of another class without own options sees the entries
    later = OtherShared(objective, [1.0], tol=0.1)
    assert later.options is shared
    assert shared["disp"] is True and shared["tol"] == 0.1
    # a class with its own dictionary does not
    own = Own(objective, [1.0], other=1)
    assert own.options is Own.options == {"other": 1}
    assert "other" not in shared and "disp" not in Own.options


def test_setup_runs_last_once_and_its_failure_keeps_merged_options():
    calls = []

    class Recorder(Own):
        options = {}

        def setup(self):
            calls.append((self.maxiter, dict(self.options)))

    Recorder(objective, [1.0], maxiter=3, a=1)
    assert calls == [(3, {"a": 1})]

    class Failing(Own):
        options = {}

        def setup(self):
            raise RuntimeError("setup failed")

    with pytest.raises(RuntimeError, match="setup failed"):
        Failing(objective, [1.0], kept=True)
    assert Failing.options == {"kept": True}


@pytest.mark.parametrize("returned", [True, False, None, "stop"])
def test_callback_forwards_to_user_callback(returned):
    seen = []

    def user(x):
        seen.append(x)
        return returned

    opt = Shared(objective, [1.0], callback=user)
    x = np.array([0.5])
    assert opt.callback(x) is None
    assert len(seen) == 1 and seen[0] is x


def test_callback_without_user_callback_and_errors():
    assert Shared(objective, [1.0]).callback([1.0]) is None

    def failing(x):
        raise KeyError("user")

    with pytest.raises(KeyError, match="user"):
        Shared(objective, [1.0], callback=failing).callback([1.0])


def test_optimize_is_abstract_and_fmin_constructs_first():
    with pytest.raises(NotImplementedError) as err:
        OptimizerBase(objective, np.ones(1)).optimize()
    assert str(err.value) == ""
    with pytest.raises(NotImplementedError):
        OptimizerBase.fmin(objective, np.ones(1), maxiter=5, from_fmin=1)
    assert OptimizerBase.options["from_fmin"] == 1


def test_fmin_returns_the_optimize_result():
    class Fixed(Own):
        options = {}

        def optimize(self):
            return OptimizerResult(x=list(self.x0), y=self.objective_function(self.x0, *self.args))

    def scaled(x, k):
        return k * float(np.sum(x))

    result = Fixed.fmin(scaled, np.array([1.0, 2.0]), args=(2.0,))
    assert (result.x, result.y) == ([1.0, 2.0], 6.0)


# ---------------------------------------------------------------- registry


def test_registry_is_a_dict():
    assert isinstance(registry, Registry) and isinstance(registry, dict)
    r = Registry()
    assert len(r) == 0


def test_get_name():
    r = Registry()
    register(Foo, "Foo", saveto=r)
    register(FooChild, "FooChild", saveto=r)
    assert r.getName(Foo()) == "Foo"
    assert r.getName(model=Foo()) == "Foo"
    # first match in insertion order wins: the base class entry
    assert r.getName(FooChild()) == "Foo"


def test_get_name_of_registered_optimizer():
    opt = registry["Scipy-Powell"](objective, np.ones(1))
    assert registry.getName(opt) == "Scipy-Powell"


class Shown:
    def __format__(self, spec):
        return "<shown>"


@pytest.mark.parametrize(
    "entries, model, error, text",
    [
        ({"Foo": Foo}, 42, ValueError, "Model 42 is not registered"),
        ({"Foo": Foo}, Shown(), ValueError, "Model <shown> is not registered"),
        ({}, Foo(), ValueError, "is not registered"),
        ({"Foo": Foo, "bad": 3}, 1.5, TypeError, "isinstance"),
        ({1: Foo}, Foo(), TypeError, "int"),
    ],
)
def test_get_name_errors(entries, model, error, text):
    r = Registry(entries)
    with pytest.raises(error, match=text):
        r.getName(model)


def test_get_name_argument_count():
    with pytest.raises(TypeError):
        registry.getName()
    with pytest.raises(TypeError):
        registry.getName(Foo(), Foo())


def test_missing_name_is_a_key_error():
    with pytest.raises(KeyError) as err:
        registry["Foo"]
    assert err.value.args == ("Foo",)


def _direct(cls, **kw):
    return register(cls, "Foo", **kw)


def _decorator_positional(cls, **kw):
    return register("Foo", **kw)(cls)


def _decorator_keyword(cls, **kw):
    return register(name="Foo", **kw)(cls)


def _by_keywords(cls, **kw):
    return register(cls_or_name=cls, name="Foo", **kw)


FORMS = [_direct, _decorator_positional, _decorator_keyword, _by_keywords]


@pytest.mark.parametrize("form", FORMS)
def test_register_forms(form):
    class Local:
        pass

    assert form(Local) is Local
    assert registry["Foo"] is Local


@pytest.mark.parametrize("form", FORMS)
def test_register_into_other_registry(form):
    other = Registry()
    before = dict(registry)
    assert form(Foo, saveto=other) is Foo
    assert dict(other) == {"Foo": Foo}
    assert dict(registry) == before


@pytest.mark.parametrize("form", FORMS)
def test_register_sets_methods_first(form):
    def describe(self):
        return "described"

    class Local:
        pass

    form(Local, describe=describe, tag=3)
    assert Local.describe is describe and Local.tag == 3
    assert Local().describe() == "described"


def test_class_statement_decorator():
    @register("Foo")
    class Decorated:
        pass

    assert registry["Foo"] is Decorated


def test_register_any_object_and_replace_keeps_order():
    r = Registry()
    obj = object()
    register(Foo, "A", saveto=r)
    register(obj, "B", saveto=r)
    register(FooChild, "A", saveto=r)
    assert list(r.items()) == [("A", FooChild), ("B", obj)]


class CustomMeta(type):
    pass


class WithMeta(metaclass=CustomMeta):
    pass


def test_class_with_metaclass_is_a_class():
    r = Registry()
    assert register(WithMeta, saveto=r, name="M") is WithMeta
    assert r["M"] is WithMeta


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: register(), "name of the model is required"),
        (lambda: register(Foo), "name of the model is required"),
        (lambda: register(None, None), "name of the model is required"),
        (lambda: register(Foo, None, describe=1), "name of the model is required"),
        (lambda: register(42), "name of the model must be a string"),
        (lambda: register(3.5, describe=1), "name of the model must be a string"),
    ],
)
def test_register_errors(call, text):
    before = dict(registry)
    with pytest.raises(AssertionError) as err:
        call()
    assert str(err.value) == text
    assert dict(registry) == before
    assert not hasattr(Foo, "describe")


def test_name_subclass_is_a_name():
    class Name(str):
        pass

    dec = register(Name("Foo"))
    assert dec(Foo) is Foo and registry["Foo"] is Foo


def test_decorator_keeps_target_and_takes_one_argument(monkeypatch):
    decorator = register("Foo")
    with pytest.raises(TypeError):
        decorator()
    with pytest.raises(TypeError):
        decorator(Foo, Foo)
    original = registry
    monkeypatch.setattr(optimizer, "registry", Registry())
    assert decorator(Foo) is Foo
    assert original["Foo"] is Foo and "Foo" not in optimizer.registry


def test_decorator_looks_register_up_when_applied(monkeypatch):
    decorator = register("Foo", jitclass=False, tag=1)
    seen = []
    monkeypatch.setattr(optimizer, "register", lambda *a, **kw: seen.append((a, kw)) or "done")
    assert decorator(Foo) == "done"
    assert seen == [((Foo, "Foo"), {"jitclass": False, "spec": None, "saveto": registry, "tag": 1})]


def test_register_without_assertions():
    code = textwrap.dedent(
        """
        from vqk.models.optimize.optimizer import Registry, register
        class Foo: pass
        r = Registry()
        register(Foo, saveto=r)
        register(42, saveto=r)(Foo)
        print(sorted(r.items(), key=repr) == sorted([(None, Foo), (42, Foo)], key=repr))
        """
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_register_jitclass():
    numba = pytest.importorskip("numba")

    class Counter:
        def __init__(self, start):
            self.count = start

        def bump(self):
            self.count += 1
            return self.count

    r = Registry()
    compiled = register(Counter, "Counter", jitclass=True, spec=[("count", numba.int64)], saveto=r)
    assert r["Counter"] is compiled and compiled is not Counter
    counter = compiled(4)
    assert counter.bump() == 5
    assert "numba" in type(compiled).__module__


def test_jitclass_failure_leaves_registry_unchanged():
    pytest.importorskip("numba")

    class NotCompilable:
        def __init__(self):
            self.value = object()

    r = Registry()
    with pytest.raises(Exception):
        register(NotCompilable, "X", jitclass=True, spec=[("value", "no such type")], saveto=r, tag=1)
    assert len(r) == 0
    assert NotCompilable.tag == 1


def test_register_takes_two_positional_arguments():
    with pytest.raises(TypeError, match=r"takes from 0 to 2 positional arguments but 3 were given"):
        register(Foo, "Foo", Registry())
    assert "Foo" not in registry
