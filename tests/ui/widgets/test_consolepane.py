import collections
import os

os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")  # before the kernel starts

import pytest  # noqa: E402
from qtconsole.inprocess import QtInProcessKernelManager, QtInProcessRichJupyterWidget  # noqa: E402
from qtpy import QtCore, QtWidgets  # noqa: E402

import vqk.ui.widgets  # noqa: E402
from vqk.ui.widgets.consolepane import ConsolePane  # noqa: E402


@pytest.fixture(scope="module")
def kernel_manager(qapp):
    km = QtInProcessKernelManager()
    km.start_kernel(show_banner=False)
    yield km
    km.shutdown_kernel()


@pytest.fixture
def shell(kernel_manager):
    return kernel_manager.kernel.shell


@pytest.fixture
def console(qtbot, keep, kernel_manager):
    client = kernel_manager.client()
    client.start_channels()
    widget = ConsolePane()
    widget.kernel_manager = kernel_manager
    widget.kernel_client = client
    # The kernel-info reply resets the console; an execution before it is dropped.
    qtbot.waitUntil(lambda: not widget._starting)
    yield widget
    widget.kernel_client = None
    client.stop_channels()
    keep(widget)


@pytest.fixture
def pushed(monkeypatch, shell):
    """The dicts the shell's push receives."""
    calls, push = [], shell.push
    monkeypatch.setattr(shell, "push", lambda names: (calls.append(dict(names)), push(names))[1])
    return calls


def test_class():
    assert ConsolePane.__bases__ == (QtInProcessRichJupyterWidget, QtWidgets.QWidget, QtCore.QObject)
    assert ConsolePane.__doc__ == "Jupyter Qt Console Widget"
    assert vqk.ui.widgets.ConsolePane is ConsolePane


@pytest.mark.parametrize(
    "context, named, expected",
    [
        ({"x": 1, "y": 2}, {"x": 3, "z": 4}, {"x": 3, "y": 2, "z": 4}),
        (None, {"z": 4}, {"z": 4}),
        ({"y": 2}, {}, {"y": 2}),
        (None, {}, {}),
    ],
)
def test_push_puts_names_into_the_kernel(console, shell, pushed, context, named, expected):
    given = None if context is None else dict(context)
    console.push(context, **named)
    assert pushed == [expected] and list(pushed[0]) == list(expected)
    assert {name: shell.user_ns[name] for name in expected} == expected
    assert console.variables == expected and list(console.variables) == list(expected)
    assert context == given


def test_later_push_of_a_name_wins(console, shell):
    first, second = object(), object()
    console.push({"obj": first, "keep": 1})
    console.push(obj=second)
    assert shell.user_ns["obj"] is second and shell.user_ns["keep"] == 1
    assert console.variables == {"obj": second, "keep": 1}


@pytest.mark.parametrize(
    "context, kind",
    [([("x", 1)], "list"), (collections.OrderedDict(x=1), "OrderedDict"), ("x", "str")],
)
def test_push_refuses_a_context_that_is_no_dict(console, shell, pushed, context, kind):
    shell.user_ns.pop("x", None)
    with pytest.raises(TypeError, match=rf"'context' has incorrect type \(expected dict, got {kind}\)"):
        console.push(context, x=2)
    assert pushed == [] and console.variables == {} and "x" not in shell.user_ns


def test_execute_runs_the_code_and_then_emits_true_once(console, shell, qtbot, capfd):
    got = []
    console.executed.connect(lambda *args: got.append((args, shell.user_ns.get("answer"))))
    console.execute("answer = 6 * 7")
    assert got == [((True,), 42)]
    # The base's handling of the reply shows the result and the next prompt,
    # and reports nothing more through executed.
    console.execute("answer + 1")
    qtbot.waitUntil(lambda: "Out[" in console._control.toPlainText() and not console._executing)
    qtbot.wait(100)
    assert got == [((True,), 42), ((True,), 42)]
    assert "43" in console._control.toPlainText()
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("hidden", [False, True])
def test_execute_without_source_runs_the_input_buffer(console, shell, hidden):
    got = []
    console.executed.connect(got.append)
    console.input_buffer = f"from_buffer = {hidden}"
    console.execute(hidden=hidden) if hidden else console.execute()
    assert got[:1] == [True] and shell.user_ns["from_buffer"] is hidden


@pytest.fixture(scope="module")
def cached_prediction():
    """A prediction of the sample project and the call that gives it again
    (from the model's cache)."""
    from vqk.models import Model
    from vqk.ui.mainwindow import SAMPLE_PROJECT

    model = Model.load(SAMPLE_PROJECT)
    keys = model.io.database.keys
    again = lambda: model.jointdist.predict(**{keys[0]: 40.0})[keys[1]]  # noqa: E731
    return again(), again


def test_pushed_records_are_the_consoles_own(console, shell, cached_prediction):
    from vqk.figure import FigureProperties

    result, again = cached_prediction
    assert again() is result  # callers of the model share the cached record
    props, other = FigureProperties(xlabel="w"), object()
    median = result.conditioning.mean
    console.push({"result": result, "props": props}, other=other)
    pushed = shell.user_ns["result"]
    assert pushed is not result and hash(pushed) == hash(result)
    assert shell.user_ns["props"] is not props and shell.user_ns["props"].xlabel == "w"
    assert console.variables["result"] is pushed
    assert shell.user_ns["other"] is other  # anything else goes in as it is
    shell.run_cell("result.conditioning.mean = 0; props.xlabel = 'changed'")
    assert pushed.conditioning.mean == 0
    assert again() is result and result.conditioning.mean == median != 0
    assert props.xlabel == "w"


def test_the_in_process_kernel_is_not_restarted(console, shell, kernel_manager, qtbot):
    kernel = kernel_manager.kernel
    shell.user_ns["kept"] = 1
    console.confirm_restart = False  # no question: a restart would happen at once
    console.request_restart_kernel()
    qtbot.wait(100)
    assert kernel_manager.kernel is kernel and shell.user_ns["kept"] == 1
    assert "Restarting kernel" not in console._control.toPlainText()
