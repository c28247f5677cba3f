"""Steps shared by the screenshot tools: offscreen Qt with the project's
plotting backend, the output path, and writing a widget's picture."""
import logging
import os
import sys
from pathlib import Path


def setup() -> None:
    """Offscreen Qt (unless QT_QPA_PLATFORM says otherwise) and the backend
    that shows figures as tabs; call before Qt or pyplot is imported."""
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    import matplotlib

    matplotlib.use("module://vqk.ui.plotbridge")
    logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)


def output(name: str) -> Path:
    """The path given on the command line, else docs/images/<name>."""
    if len(sys.argv) > 1:
        return Path(sys.argv[1])
    return Path(__file__).resolve().parent.parent / "docs" / "images" / name


def save(widget, out: Path) -> None:
    """Writes the widget's grab to `out`, then closes every figure."""
    import matplotlib.pyplot as plt

    out.parent.mkdir(parents=True, exist_ok=True)
    if not widget.grab().save(str(out)):
        raise SystemExit(f"could not write {out}")
    print(out)
    plt.close("all")


def enter_inputs(pane, inputs) -> None:
    """Adds the query tab's input rows for `inputs` (key: value), in order."""
    rows = pane.inputListWidget
    for key, value in inputs.items():
        pane.inputPropertyComboBox.setCurrentText(key)
        pane.addInputProperty()
        rows.itemWidget(rows.item(rows.count() - 1)).setValue(value)
