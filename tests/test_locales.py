"""The translation catalogues: compiled and complete."""
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from qtpy import QtCore

import vqk

ROOT = Path(__file__).resolve().parent.parent
SOURCES = ROOT / "src" / "vqk"
CATALOGUES = sorted((ROOT / "vqk" / "locales").glob("*.ts"))

# The translation context of the texts each source passes to tr: the class
# whose tr it calls.
CONTEXTS = {
    "ui/widgets/fieldeditor.cpp": "FieldEditor",
    "ui/widgets/formulaview.cpp": "FormulaView",
    "ui/widgets/pageframe.cpp": "PageFrame",
    "ui/widgets/pagestack.cpp": "PageStack",
    "ui/tabs/lookuppane.cpp": "LookupPane",
    "ui/tabs/stiffpane.cpp": "StiffPane",
    "ui/mainwindow.cpp": "VQKMainWindow",
    "ui/application.cpp": "VQKMainWindow",  # the title, through the main window's tr
}


# --- the texts C++ sources pass to tr -------------------------------------------------
# tr is called as obj.attr("tr")(text) or through a helper tr(obj, text); the text is a
# literal, an entry of an array of literals (words[i]) or a parameter of the function
# around the call, followed to that function's calls (as far as four steps).

TOKEN = re.compile(r'''
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | R"(?P<delim>[^(\s]*)\((?P<raw>.*?)\)(?P=delim)"
  | (?P<str>"(?:[^"\\\n]|\\.)*")
  | '(?:[^'\\\n]|\\.)+'
  | (?P<ident>[A-Za-z_]\w*)
  | \d[\w.]*
  | (?P<punct>->|::|\S)
''', re.S | re.X)
OPEN, CLOSE = "([{", ")]}"


def tokens(source):
    out = []
    for m in TOKEN.finditer(source):
        if m.group("raw") is not None:
            out.append(("str", m.group("raw")))
        elif m.group("str"):
            out.append(("str", m.group("str")[1:-1].encode("latin-1", "backslashreplace").decode("unicode_escape")))
        elif m.group("ident"):
            out.append(("ident", m.group("ident")))
        elif m.group("punct"):
            out.append(("punct", m.group("punct")))
    return out


def call_args(toks, i):
    """The arguments (token lists) of the parenthesis opened at i, and where it closes."""
    args, cur, depth = [], [], 0
    for j in range(i, len(toks)):
        kind, value = toks[j]
        if kind == "punct" and value in OPEN:
            depth += 1
            if depth == 1:
                continue
        elif kind == "punct" and value in CLOSE:
            depth -= 1
            if depth == 0:
                return (args + [cur] if cur or args else []), j
        if depth == 1 and toks[j] == ("punct", ","):
            args, cur = args + [cur], []
        else:
            cur.append(toks[j])
    raise ValueError("unbalanced parentheses")


def defines(toks, end):
    """Whether the parenthesis closing at `end` is a parameter list (a body follows)."""
    j = end + 1
    while j < len(toks) and toks[j][1] in ("const", "noexcept", "mutable", "override"):
        j += 1
    if j < len(toks) and toks[j] == ("punct", "->"):
        while j < len(toks) and toks[j] != ("punct", "{"):
            j += 1
    return j < len(toks) and toks[j] == ("punct", "{")


def calls_of(toks, name):
    for i in range(1, len(toks) - 1):
        if toks[i] == ("ident", name) and toks[i + 1] == ("punct", "(") and toks[i - 1] != ("punct", "."):
            args, end = call_args(toks, i + 1)
            if not defines(toks, end):
                yield i, args


def tr_calls(toks):
    yield from ((i, args[-1]) for i, args in calls_of(toks, "tr") if args)
    for i in range(len(toks) - 4):
        if toks[i:i + 5] == [("ident", "attr"), ("punct", "("), ("str", "tr"), ("punct", ")"), ("punct", "(")]:
            args, _ = call_args(toks, i + 4)
            if args:
                yield i, args[0]


def parameter(toks, before, name):
    """(function, position) of the nearest parameter list before `before` declaring `name`."""
    for i in range(before, 0, -1):
        if toks[i] != ("punct", "("):
            continue
        params, end = call_args(toks, i)
        if end > before or not defines(toks, end):
            continue
        for pos, param in enumerate(params):
            idents = [v for k, v in param if k == "ident"]
            if len(idents) >= 2 and idents[-1] == name:
                if toks[i - 1][0] == "ident":
                    return toks[i - 1][1], pos
                if toks[i - 1] == ("punct", "]"):  # a lambda: name = [...](...)
                    j = max(k for k in range(i) if toks[k] == ("punct", "["))
                    if toks[j - 1] == ("punct", "=") and toks[j - 2][0] == "ident":
                        return toks[j - 2][1], pos
                return None
    return None


def tr_texts(source):
    """The texts a C++ source passes to tr, and the arguments it could not follow."""
    toks = tokens(source)
    found, lost = set(), []

    def follow(at, arg, steps=0):
        literals = [v for k, v in arg if k == "str"]
        idents = [v for k, v in arg if k == "ident"]
        if literals or not idents or steps > 4:
            found.update(literals)
            if not literals:
                lost.append(" ".join(v for _, v in arg))
            return
        name = idents[0]
        for j in range(len(toks) - 4):
            if toks[j:j + 5] == [("ident", name), ("punct", "["), ("punct", "]"), ("punct", "="), ("punct", "{")]:
                _, end = call_args(toks, j + 4)
                found.update(v for k, v in toks[j + 4:end] if k == "str")
                return
        fn = parameter(toks, at, name)
        calls = [(i, args[fn[1]]) for i, args in calls_of(toks, fn[0]) if fn[1] < len(args)] if fn else []
        if not calls:
            lost.append(" ".join(v for _, v in arg))
        for i, sub in calls:
            follow(i, sub, steps + 1)

    for at, arg in tr_calls(toks):
        follow(at, arg)
    return found, list(dict.fromkeys(lost))


def test_the_scanner_follows_texts_through_helpers():
    source = r'''
        std::string tr(py::handle self, const char* text) { return py::str(self.attr("tr")(text)); }
        std::string label(py::handle self, const char* heading, py::handle d) { return tr(self, heading) + "x"; }
        void build(py::handle self) {
            const char* words[] = {"Mean", "Minimum"};
            auto button = [&](const char* text, const char* slot) { return tr(self, text); };
            button("Add parameter", "addInputProperty");
            label(self, "Conditional", d);
            self.attr("tr")(on ? "Unset" : "Set");
            tr(self, words[i]);  // "not a text"
            tr(self, unknown);
        }
    '''
    found, lost = tr_texts(source)
    assert found == {"Mean", "Minimum", "Add parameter", "Conditional", "Unset", "Set"}
    assert lost == ["unknown"]


def catalogue(path):
    """{context: {source: translation}} of a .ts file; unfinished entries read as None."""
    out = {}
    for context in ET.parse(path).getroot().iter("context"):
        messages = out.setdefault(context.findtext("name"), {})
        for message in context.iter("message"):
            translation = message.find("translation")
            done = translation is not None and translation.get("type") is None and translation.text
            messages[message.findtext("source")] = translation.text if done else None
    return out


@pytest.mark.parametrize("ts", CATALOGUES, ids=lambda p: p.name)
def test_every_text_passed_to_tr_has_a_translation(ts):
    translations = catalogue(ts)
    missing, lost = [], []
    for path in sorted(SOURCES.rglob("*.cpp")):
        name = path.relative_to(SOURCES).as_posix()
        found, unfollowed = tr_texts(path.read_text(encoding="utf-8"))
        if not (found or unfollowed):
            continue
        assert name in CONTEXTS, f"{name} calls tr: add its translation context to CONTEXTS"
        context = translations.get(CONTEXTS[name], {})
        missing += [f"{CONTEXTS[name]}: {text!r}" for text in sorted(found) if not context.get(text)]
        lost += [f"{name}: tr({arg})" for arg in unfollowed]
    assert lost == [], "texts the scanner cannot follow to a literal"
    assert missing == []
    assert set(translations) <= set(CONTEXTS.values())


@pytest.mark.parametrize("ts", CATALOGUES, ids=lambda p: p.name)
def test_shipped_catalogue_is_compiled_from_its_ts(ts, tmp_path):
    subprocess.run([sys.executable, str(ROOT / "tools" / "release-translations.py"), str(tmp_path)],
                   check=True, capture_output=True)
    shipped = Path(vqk.__file__).parent / "locales" / ts.with_suffix(".qm").name
    assert shipped.read_bytes() == (tmp_path / shipped.name).read_bytes(), \
        "run tools/release-translations.py after changing the .ts"
    translator = QtCore.QTranslator()
    language = ts.stem.split("_", 1)[1]
    assert translator.load(QtCore.QLocale(language), "vqk", "_", str(shipped.parent))
    for context, messages in catalogue(ts).items():
        for source, translation in messages.items():
            assert translator.translate(context, source) == translation
