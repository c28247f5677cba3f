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


def test_execute_runs_the_code_and_then_emits_true(console, shell, qtbot, capfd):
    got = []
    console.executed.connect(lambda flag: got.append((flag, shell.user_ns.get("answer"))))
    console.execute("answer = 6 * 7")
    assert got == [(True, 42)]
    # The base's own reply follows through the same signal, with its reply dict.
    qtbot.waitUntil(lambda: len(got) == 2)
    reply = got[1][0]
    assert type(reply) is dict and reply["content"]["status"] == "ok"
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("hidden", [False, True])
def test_execute_without_source_runs_the_input_buffer(console, shell, hidden):
    got = []
    console.executed.connect(got.append)
    console.input_buffer = f"from_buffer = {hidden}"
    console.execute(hidden=hidden) if hidden else console.execute()
    assert got[:1] == [True] and shell.user_ns["from_buffer"] is hidden
