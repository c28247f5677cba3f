import pydantic
import pytest
from matplotlib.figure import Figure

from vqk.figure import FigureProperties


class Spy:
    """Records the calls of one method and passes them on."""

    def __init__(self, target, name):
        self.calls = []
        self._method = getattr(target, name)
        setattr(target, name, self)

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self._method(*args, **kwargs)


@pytest.fixture
def plot():
    fig = Figure()
    ax = fig.add_subplot()
    ax.plot([1, 2, 3], label="curve")
    return fig, ax


@pytest.fixture
def spies(plot, monkeypatch):
    fig, ax = plot
    shown = []
    monkeypatch.setattr(fig, "show", lambda *a, **k: shown.append((a, k)))
    return {
        "grid": Spy(ax, "grid"),
        "legend": Spy(ax, "legend"),
        "tight_layout": Spy(fig, "tight_layout"),
        "show": shown,
    }


def grid_on(ax):
    return ax.xaxis._major_tick_kw.get("gridOn", False)


def test_defaults_applied(plot, spies):
    fig, ax = plot
    ax.set_xlabel("old")
    before = ax.get_position().bounds
    FigureProperties().apply(fig, ax)
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == ("", "", "")
    assert grid_on(ax)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["curve"]
    assert ax.get_position().bounds != before
    for name in ("grid", "legend", "tight_layout"):
        assert spies[name].calls == [((), {})]
    assert spies["show"] == [((), {})]


def test_values_applied_and_read_back(plot, spies):
    fig, ax = plot
    props = FigureProperties(
        xlabel="Depth [m]",
        ylabel="Density",
        title="E50",
        legend_args=[["measured"]],
        legend_kwargs={"loc": "upper left"},
        grid_args=(True,),
        grid_kwargs={"linestyle": ":"},
        tight_layout_kwargs={"pad": 2.0},
    )
    assert props.legend_args == (["measured"],)
    props.apply(fig, ax, show=False)
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == ("Depth [m]", "Density", "E50")
    legend = ax.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == ["measured"]
    assert legend._loc == 2  # upper left
    assert ax.xaxis.get_gridlines()[0].get_linestyle() == ":"
    assert spies["grid"].calls == [((True,), {"linestyle": ":"})]
    assert spies["tight_layout"].calls == [((), {"pad": 2.0})]
    assert spies["show"] == []


@pytest.mark.parametrize("switch", ["grid", "legend", "tight_layout"])
def test_false_switch_skips_its_call(plot, spies, switch):
    fig, ax = plot
    FigureProperties(**{switch: False}).apply(fig, ax, show=False)
    for name in ("grid", "legend", "tight_layout"):
        assert len(spies[name].calls) == (0 if name == switch else 1)


def test_false_switches_leave_existing_decoration(plot, spies):
    fig, ax = plot
    ax.grid(True)
    ax.legend()
    FigureProperties(grid=False, legend=False, tight_layout=False).apply(fig, ax, show=False)
    assert grid_on(ax) and ax.get_legend() is not None


def test_truth_value_of_assigned_switch(plot, spies):
    fig, ax = plot
    props = FigureProperties()
    props.grid = []
    props.legend = "yes"
    props.apply(fig, ax, show=0)
    assert spies["grid"].calls == [] and len(spies["legend"].calls) == 1
    assert spies["show"] == []


def test_dict_defaults_are_per_record():
    first, second = FigureProperties(), FigureProperties()
    first.legend_kwargs["loc"] = "best"
    first.grid_kwargs["alpha"] = 0.5
    assert second.legend_kwargs == {} and second.grid_kwargs == {}
    assert FigureProperties().legend_kwargs == {}


def test_undeclared_keyword_is_kept(plot, spies):
    fig, ax = plot
    props = FigureProperties(title="t", colour="red")
    assert props.colour == "red"
    props.apply(fig, ax, show=False)
    assert ax.get_title() == "t"


@pytest.mark.parametrize(
    "kwargs", [{"xlabel": 1}, {"grid": "maybe"}, {"legend_args": 3}, {"grid_kwargs": [1]}]
)
def test_bad_field_value_fails_construction(kwargs):
    with pytest.raises(pydantic.ValidationError):
        FigureProperties(**kwargs)


@pytest.mark.parametrize(
    "call",
    [
        lambda p, fig, ax: p.apply(fig, ax, False),
        lambda p, fig, ax: p.apply(fig),
        lambda p, fig, ax: p.apply(fig, ax, block=True),
    ],
    ids=["show-positional", "missing-ax", "unknown-keyword"],
)
def test_argument_errors_apply_nothing(plot, spies, call):
    fig, ax = plot
    with pytest.raises(TypeError):
        call(FigureProperties(xlabel="x"), fig, ax)
    assert ax.get_xlabel() == ""


@pytest.mark.parametrize(
    "field, text",
    [
        ("grid_kwargs", "argument after ** must be a mapping, not NoneType"),
        ("tight_layout_kwargs", "argument after ** must be a mapping, not NoneType"),
        ("legend_args", "argument after * must be an iterable, not int"),
    ],
)
def test_unpackable_assignment_stops_at_its_step(plot, spies, field, text):
    fig, ax = plot
    props = FigureProperties(xlabel="x")
    setattr(props, field, None if field.endswith("kwargs") else 5)
    with pytest.raises(TypeError, match=text.replace("*", r"\*")):
        props.apply(fig, ax)
    assert ax.get_xlabel() == "x"
    assert spies["show"] == []


def test_mapping_and_iterable_fields_after_assignment(plot, spies):
    from types import MappingProxyType

    fig, ax = plot
    props = FigureProperties()
    props.grid_kwargs = MappingProxyType({"alpha": 0.25})
    props.legend_args = iter([["it"]])
    props.apply(fig, ax, show=False)
    assert spies["grid"].calls == [((), {"alpha": 0.25})]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["it"]


def test_library_error_propagates(plot, spies):
    fig, ax = plot
    with pytest.raises(TypeError):
        FigureProperties(title="t", legend_kwargs={"nonsense": 1}).apply(fig, ax)
    assert ax.get_title() == "t" and spies["tight_layout"].calls == []


def test_record_forms_round_trip():
    props = FigureProperties(xlabel="x", legend_args=("a",), grid_kwargs={"alpha": 0.5})
    assert FigureProperties.fromJson(string=props.toJson()) == props
    assert hash(FigureProperties.fromYaml(string=props.toYaml())) == hash(props)
    assert list(FigureProperties.model_fields)[:3] == ["xlabel", "ylabel", "title"]
    assert len(FigureProperties.model_fields) == 17


def test_apply_documentation():
    assert FigureProperties.apply.__doc__ == "Apply the properties to the figure and axes."
    assert FigureProperties.__doc__ is None
