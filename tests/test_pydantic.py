import datetime
import errno
import hashlib
import io
import json
import math
import os
import pickle
import pickletools
import re
import subprocess
import sys
import tempfile
import time
import types
from typing import Any

import pydantic
import pytest
from cryptography.fernet import Fernet, InvalidToken

import vqk.pydantic as vp
from vqk.pydantic import CompiledFunctionDetector, HashableBaseModelIO


class Inner(HashableBaseModelIO):
    x: int = 1
    s: str = "é"


class Record(HashableBaseModelIO):
    a: int = 0
    b: str = "text"
    inner: Inner = Inner()
    items: list = [1, 2.5, "three"]


class Outer(HashableBaseModelIO):
    class Record(HashableBaseModelIO):
        a: int = 0


def sha(text):
    return int.from_bytes(hashlib.sha512(text.encode("utf-8", "ignore")).digest(), "big")


M61 = 2**61 - 1   # the modulus of the interpreter's hash of numbers: k * M61 all hash to 0


@pytest.fixture
def key():
    saved = vp.key
    yield
    vp.key = saved


# --- module and compiled functions ---------------------------------------------------


def test_module_names_in_order():
    names = [n for n in vars(vp) if not n.startswith("__")]
    assert names == ["json", "sha512", "Path", "Any", "Fernet", "BaseModel", "Self",
                     "_CompiledFunctionDetectorMeta", "CompiledFunctionDetector",
                     "HashableBaseModelIO", "key"]
    assert vp.key == b"Qm7vTz0pLx3NcR8wYb5KdF2hJs9GtU6aEo1iWq4yZnM="
    assert type(vp.CompiledFunctionDetector) is vp._CompiledFunctionDetectorMeta
    assert vp.CompiledFunctionDetector.__bases__ == (object,)


def test_base_configuration():
    cfg = HashableBaseModelIO.model_config
    assert cfg["from_attributes"] is True
    assert cfg["ignored_types"] == (CompiledFunctionDetector,)
    assert HashableBaseModelIO.model_fields == {}


def _members():
    for name, value in HashableBaseModelIO.__dict__.items():
        if isinstance(value, (classmethod, staticmethod)):
            yield name, value.__func__
        elif isinstance(value, property):
            yield name, value.fget
        elif isinstance(value, (types.FunctionType, types.BuiltinFunctionType)) or \
                type(value).__name__ == "compiled_function":
            yield name, value


def test_every_member_is_compiled():
    members = dict(_members())
    assert list(members) == [
        "exclude", "__hash__", "model_dump", "model_dump_json", "model_validate", "update",
        "fromDict", "toDict", "fromJson", "toJson", "fromToml", "toToml", "fromYaml", "toYaml",
        "fromBytes", "toBytes", "fromCryptography", "toCryptography"]
    for name, fn in members.items():
        assert type(fn).__name__ == "compiled_function", name
        assert isinstance(fn, CompiledFunctionDetector)
        assert fn.__module__ == "vqk.pydantic"
        assert fn.__qualname__ == f"HashableBaseModelIO.{name}"


@pytest.mark.parametrize("value", [lambda: 0, property(lambda s: 0), Record, 3, 2.5, None,
                                   print, classmethod(lambda c: 0)])
def test_detector_rejects_others(value):
    assert not isinstance(value, CompiledFunctionDetector)


def test_compiled_function_binds_like_a_function():
    fn = HashableBaseModelIO.__dict__["update"]
    assert Record.update is fn                       # class access: the function itself
    r = Record()
    bound = r.update
    assert isinstance(bound, types.MethodType) and bound.__self__ is r and bound.__func__ is fn
    assert fn.__get__(None, Record) is fn

    # an inherited compiled method placed in another class's namespace still binds
    class Other:
        upd = fn
        dump = HashableBaseModelIO.__dict__["toDict"]
    assert Other().upd.__self__.__class__ is Other

    # inside classmethod / staticmethod / property
    cm = Record.fromDict
    assert cm.__self__ is Record and cm.__func__ is HashableBaseModelIO.__dict__["fromDict"].__func__
    assert Record().exclude is None
    sm = staticmethod(fn)

    class S:
        f = sm
    assert S().f is fn


def test_compiled_function_attributes_and_wraps():
    import functools
    fn = HashableBaseModelIO.__dict__["toJson"]
    assert fn.__name__ == "toJson"
    assert fn.__doc__ == ("Convert the model to a json string or save it to a file if a path "
                          "is provided.")

    @functools.wraps(fn)
    def wrapper(*a, **k):
        return fn(*a, **k)
    assert wrapper.__wrapped__ is fn and wrapper.__name__ == "toJson"
    assert Record.__dict__.get("update") is None


# Interpreter functions with the signatures of some compiled members, under the same
# qualified names: a call of either must fail with the same text.
def _update(self, data=None, **kwargs): pass
def _fromDict(cls, *, data, **kwargs): pass
def _fromJson(cls, *, string=None, path=None, **kwargs): pass
def _hash(self): pass


for _fn, _name in [(_update, "update"), (_fromDict, "fromDict"), (_fromJson, "fromJson"),
                   (_hash, "__hash__")]:
    _fn.__qualname__ = f"HashableBaseModelIO.{_name}"


@pytest.mark.parametrize("name,reference,args,kwargs", [
    ("update", _update, (1, 2, 3), {"self": 0}),
    ("update", _update, (1, 2, 3), {"data": 0}),
    ("update", _update, (1, 2), {"data": 0}),
    ("fromDict", _fromDict, (1, 2), {"data": 0}),
    ("fromDict", _fromDict, (1, 2, 3), {"data": 0, "x": 1}),
    ("fromJson", _fromJson, (1, 2), {"string": "", "path": ""}),
    ("fromJson", _fromJson, (1, 2, 3), {}),
    ("__hash__", _hash, (1, 2), {"other": 0}),
    ("__hash__", _hash, (1, 2), {"self": 0}),
    ("__hash__", _hash, (), {}),
])
def test_binding_errors_read_as_the_interpreter_s(name, reference, args, kwargs):
    fn = HashableBaseModelIO.__dict__[name]
    fn = getattr(fn, "__func__", fn)
    with pytest.raises(TypeError) as expected:
        reference(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        fn(*args, **kwargs)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("name,doc", [
    ("toJson", "Convert the model to a json string or save it to a file if a path is provided."),
    ("fromJson", "Load the model from a json string or file if a path is provided."),
    ("toToml", "Convert the model to a toml string or save it to a file if a path is provided."),
    ("fromToml", "Load the model from a toml string or file if a path is provided."),
    ("toYaml", "Convert the model to a yaml string or save it to a file if a path is provided."),
    ("fromYaml", "Load the model from a yaml string or file if a path is provided."),
    ("toBytes", "Convert the model to a binary string or save it to a file if a path is provided."),
    ("fromBytes", "Load the model from a binary string or file if a path is provided."),
    ("toCryptography", "Encrypt the model using the key."),
    ("fromCryptography", "Decrypt the model using the key."),
    ("update", None), ("fromDict", None), ("toDict", None),
])
def test_documentation_texts(name, doc):
    assert getattr(HashableBaseModelIO, name).__doc__ == doc


_TO = {"path": vp.Path | str | None}
_FROM = {"path": str | None, "return": vp.Self}


@pytest.mark.parametrize("name,annotations", [
    ("exclude", {"return": set[int] | set[str] | dict[int, vp.Any] | dict[str, vp.Any] | None}),
    ("__hash__", {"return": int}),
    ("model_dump", {"return": dict}),
    ("model_dump_json", {"return": str}),
    *[(f"to{form}", {**_TO, "return": str | None}) for form in ("Json", "Toml", "Yaml")],
    *[(f"from{form}", {"string": str | None, **_FROM}) for form in ("Json", "Toml", "Yaml")],
    *[(f"to{form}", {**_TO, "return": bytes | None}) for form in ("Bytes", "Cryptography")],
    *[(f"from{form}", {"binary": bytes | None, **_FROM}) for form in ("Bytes", "Cryptography")],
])
def test_declared_annotations(name, annotations):
    assert dict(_members())[name].__annotations__ == annotations


def test_annotations_leave_the_builtins_module_alone():
    code = ("import builtins, vqk.pydantic, vqk.io, vqk.models.johnson\n"
            "print('__builtins__' in vars(builtins))\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(vp.__file__))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.stdout.strip() == "False", out.stderr


def test_instancecheck_annotation():
    fn = vp._CompiledFunctionDetectorMeta.__dict__["__instancecheck__"]
    assert fn.__annotations__ == {"return": bool}


# --- hash --------------------------------------------------------------------------


def test_hash_is_sha512_of_qualname_and_json():
    r = Record(a=3, inner=Inner(x=7), items=[1, "é"])
    expected = sha("Record::" + r.model_dump_json())
    assert r.__hash__() == expected
    assert 0 <= expected < 2 ** 512
    assert hash(r) == hash(expected)
    assert {r: 1}[Record(a=3, inner=Inner(x=7), items=[1, "é"])] == 1


def test_hash_cases():
    class Empty(HashableBaseModelIO):
        pass
    assert Empty().__hash__() == sha("test_hash_cases.<locals>.Empty::{}")
    # a nested class carries its enclosing class's name
    assert Outer.Record().__hash__() == sha('Outer.Record::{"a":0}')
    assert Outer.Record().__hash__() != sha('Record::{"a":0}')
    assert hash(Record(a=1)) != hash(Record(a=2))
    # a character without a UTF-8 form is dropped from the hashed text
    Odd = type("Odd", (HashableBaseModelIO,), {})
    Odd.__qualname__ = "Odd\udc80"
    assert Odd().__hash__() == sha("Odd::{}")


def test_hash_honours_exclude():
    class WithExclude(HashableBaseModelIO):
        a: int = 0
        b: int = 0

        @property
        def exclude(self):
            return {"b"}
    assert hash(WithExclude(a=1, b=1)) == hash(WithExclude(a=1, b=2))
    assert hash(WithExclude(a=1)) != hash(WithExclude(a=2))


# --- pydantic generation fallbacks -------------------------------------------------


def _raise_attribute_error(*args, **kwargs):
    raise AttributeError("pydantic 1")


def test_fallbacks_on_attribute_error(monkeypatch):
    calls = []

    class Legacy(HashableBaseModelIO):
        a: int = 1

        def dict(self, **kwargs):
            calls.append(("dict", kwargs))
            return {"legacy": True}

        def json(self, **kwargs):
            calls.append(("json", kwargs))
            return '{"legacy": true}'

    monkeypatch.setattr(pydantic.BaseModel, "model_dump", _raise_attribute_error)
    monkeypatch.setattr(pydantic.BaseModel, "model_dump_json", _raise_attribute_error)
    monkeypatch.setattr(pydantic.BaseModel, "model_validate", classmethod(_raise_attribute_error))
    seen = []
    monkeypatch.setattr(pydantic.BaseModel, "parse_obj",
                        classmethod(lambda cls, obj, **kw: seen.append((cls, obj, kw)) or "parsed"),
                        raising=False)
    r = Legacy()
    assert r.model_dump(exclude={"a"}) == {"legacy": True}
    assert r.model_dump_json() == '{"legacy": true}'
    assert r.toDict() == {"legacy": True}
    assert Legacy.model_validate({"a": 2}, from_attributes=True) == "parsed"
    assert seen == [(Legacy, {"a": 2}, {"from_attributes": True})]
    assert calls[0] == ("dict", {"exclude": {"a"}})


def test_other_errors_and_result_types(monkeypatch):
    class Bad(HashableBaseModelIO):
        def model_dump(self, **kwargs):
            return [1]
    with pytest.raises(TypeError, match="Expected dict, got list"):
        Bad().toDict()

    def boom(*a, **k):
        raise ValueError("boom")
    monkeypatch.setattr(pydantic.BaseModel, "model_dump", boom)
    with pytest.raises(ValueError, match="boom"):
        Record().model_dump()


# --- update and dictionary form ----------------------------------------------------


def test_update_algorithm():
    r = Record(a=5)
    assert r.update({"a": 1}, a=2) is r and r.a == 2
    r.update(a=0)                       # back to the default: not assigned
    assert r.a == 2
    r.update(x=1)                       # not a field: dropped
    assert not hasattr(r, "x")
    r.update(inner={"x": 9})
    assert r.inner == {"x": 9}          # a nested record receives its non-default dict
    data = {"b": "new"}
    r.update(data)
    assert data == {"b": "new"} and r.b == "new"
    r.update(data, b="kw", a=3)         # keywords do not reach the caller's dictionary
    assert data == {"b": "new"} and (r.a, r.b) == (3, "kw")


@pytest.mark.parametrize("bad", [[1], "text", 3])
def test_update_and_fromdict_need_exact_dict(bad):
    from collections import OrderedDict
    for value in (bad, OrderedDict(a=1)):
        with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
            Record().update(value)
        with pytest.raises(TypeError, match=r"expected dict, got"):
            Record.fromDict(data=value)


def test_update_validation_error_leaves_record():
    r = Record(a=4)
    with pytest.raises(pydantic.ValidationError):
        r.update(a="not a number")
    assert r.a == 4


def test_fromdict():
    assert Record.fromDict(data={"a": 1}, b="x") == Record(a=1, b="x")
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'a'"):
        Record.fromDict(data={"a": 1}, a=2)
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'data'"):
        Record.fromDict()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        Record.fromDict({"a": 1})
    with pytest.raises(TypeError, match="keywords must be strings"):
        Record.fromDict(data={1: 2})
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'a'"):
        Record.fromDict(data={1: 2, "a": 1}, a=2)   # the repeated key is named first
    r = Record(a=7, inner=Inner(x=3))
    assert Record.fromDict(data=r.toDict()) == r
    assert "a" not in r.toDict(exclude={"a"})
    assert r.toDict(exclude_defaults=True) == {"a": 7, "inner": {"x": 3}}


# --- serialised forms --------------------------------------------------------------

FORMS = ["Json", "Toml", "Yaml", "Bytes", "Cryptography"]


def _reader_kw(form, value):
    return {"string": value} if form in ("Json", "Toml", "Yaml") else {"binary": value}


@pytest.mark.parametrize("form", FORMS)
def test_round_trip_value_and_file(form, tmp_path):
    r = Record(a=3, b="ü", inner=Inner(x=5), items=[1, 2.0, "x", [3]])
    value = getattr(r, "to" + form)()
    reader = getattr(Record, "from" + form)
    assert reader(**_reader_kw(form, value)).toDict() == r.toDict()
    path = tmp_path / ("record." + form.lower())
    assert getattr(r, "to" + form)(path) is None
    os.chmod(path, 0o444)
    assert reader(path=str(path)).toDict() == r.toDict()
    # a supplied value wins and the path is never touched
    assert reader(**_reader_kw(form, value), path=str(tmp_path / "missing")) == r


def test_text_form_details(tmp_path):
    r = Record(b="é")
    text = r.toJson()
    assert text == json.dumps(r.toDict(), indent=4) and "\\u00e9" in text
    p = tmp_path / "r.json"
    r.toJson(path=p)
    assert p.read_text(encoding="utf-8") == text
    assert "a" not in json.loads(r.toJson(exclude={"a"}))
    assert Record.fromToml(string="") == Record()
    with pytest.raises(TypeError):
        Record.fromYaml(string="")
    with pytest.raises(json.JSONDecodeError):
        Record.fromJson(string="")
    p.write_text("\ufeff" + text, encoding="utf-8")
    with pytest.raises(json.JSONDecodeError):
        Record.fromJson(path=str(p))


@pytest.mark.parametrize("reader,text", [
    ("fromJson", "Either a string or a path must be provided."),
    ("fromToml", "Either a string or a path must be provided."),
    ("fromYaml", "Either a string or a path must be provided."),
    ("fromBytes", "Either a binary string or a path must be provided."),
    ("fromCryptography", "Either a binary string or a path must be provided."),
])
def test_readers_need_a_source(reader, text):
    with pytest.raises(AssertionError, match=text):
        getattr(Record, reader)()
    with pytest.raises(TypeError, match="positional"):
        getattr(Record, reader)("x")


@pytest.mark.parametrize("reader,kw,dup", [
    ("fromJson", {"string": "{}"}, "data"),
    ("fromBytes", {"binary": pickle.dumps({})}, "data"),
    ("fromCryptography", None, "string"),
])
def test_readers_refuse_repeated_keywords(reader, kw, dup):
    if kw is None:
        kw = {"binary": Record().toCryptography()}
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{dup}'"):
        getattr(Record, reader)(**kw, **{dup: {}})


def test_yaml_keeps_key_order():
    class Table(HashableBaseModelIO):
        columns: dict = {}
        rows: list = []
    t = Table(columns={"w": "%", "LL": "%", "a": "-"}, rows=[[1, 2, 3]])
    back = Table.fromYaml(string=t.toYaml())
    assert list(back.columns) == ["w", "LL", "a"] and back == t


@pytest.mark.parametrize("text, shown", [
    ("items: &x [1]\nb: *x\n", "&x (line 1, column 8)"),
    ("items: [1, &y 2, *y]\n", "&y (line 1, column 12)"),
    ("a: &n 3\n", "&n (line 1, column 4)"),
    ("items:\n- *z\n", "*z (line 2, column 3)"),
])
def test_yaml_anchors_and_aliases_are_refused(text, shown):
    # An alias lets a small text stand for an exponentially larger record.
    with pytest.raises(ValueError, match="^YAML anchors and aliases are not allowed: " + re.escape(shown)):
        Record.fromYaml(string=text)


class Free(HashableBaseModelIO):
    value: Any = None
    items: list = []


@pytest.mark.parametrize("text, error", [
    # numbers some YAML reads otherwise than JSON and TOML do (010 is 8 in YAML 1.1, 10 in 1.2)
    *[(f"value: {n}\n", f"YAML number {n} (line 1, column 8) is not in decimal form")
      for n in ["010", "-010", "0x10", "0b11", "0o17", "1_000", "-.5", "+.5", ".5e5", "010.5", "1:30",
                "190:20:30.15"]],
    ("value: ! 010\n", "YAML number 010 (line 1, column 8) is not in decimal form"),
    ("value: !!int 1:30\n", "YAML !!int '1:30' (line 1, column 8) is not an integer in decimal form"),
    ("value: !!int 010\n", "YAML !!int '010' (line 1, column 8) is not an integer"),
    ("value: !!float 0x10\n", "YAML !!float '0x10' (line 1, column 8) is not a number in decimal form"),
    ("value: !!bool 5\n", "YAML !!bool '5' (line 1, column 8) is not a boolean"),
    ("value: !!null x\n", "YAML !!null 'x' (line 1, column 8) is not null"),
    ("%TAG !e! tag:yaml.org,2002:\n---\nvalue: !e!int 010\n", "YAML !!int '010' (line 3, column 8)"),
    *[(f"value: {t}\n", f"YAML tag {t.split()[0]} is not allowed (line 1, column 8): a record holds")
      for t in ["!!binary aGk=", "!!set {a: null}", "!!omap [a: 1]", "!!timestamp 2024-01-01",
                "!!python/tuple [1]", "!local x"]],
    # a merge key would slip past the check of repeated keys
    ("value: {<<: {a: 1, a: 2}, b: 2}\n", "YAML merge keys (<<) are not allowed (line 1, column 9)"),
    ("value:\n  <<: {a: 1}\n", "YAML merge keys (<<) are not allowed (line 2, column 3)"),
])
def test_yaml_numbers_in_other_forms_tags_and_merge_keys_are_refused(text, error):
    with pytest.raises(ValueError, match="^" + re.escape(error)):
        Free.fromYaml(string=text)


@pytest.mark.parametrize("text, value", [
    ("1e5", 100000.0), ("-1.5E-3", -0.0015), ("+5", 5), ("-0", 0), ("10000000000000000000000", 10**22),
    # decimals YAML 1.1 and 1.2 read alike, though JSON does not write them
    (".5", 0.5), ("5.", 5.0), ("-5.", -5.0), ("0.", 0.0), ("!!float .5", 0.5),
    ("-.inf", -math.inf), ("!!float 3", 3.0), ("!!int -42", -42), ("!!str 010", "010"), ("'010'", "010"),
    ("!!map {a: !!seq [1]}", {"a": [1]}), ("!!bool true", True), ("!!null ~", None),
    ("1 kPa", "1 kPa"), ("v1.5", "v1.5"), ("2024-01-01", datetime.date(2024, 1, 1)),
])
def test_yaml_reads_numbers_and_plain_tags_as_written(text, value):
    read = Free.fromYaml(string=f"value: {text}\n").value
    assert read == value and type(read) is type(value)


@pytest.mark.parametrize("keys, shared", [
    ([k * M61 for k in range(1, 20_001)], 20_000),      # all hash to 0
    ([k * M61 + 7 for k in range(9)], 9),
    ([k * M61 + 7 for k in range(8)], None),
    ([-1, -2, *range(20_000)], None),                   # -1 hashes as -2 does
])
def test_yaml_keys_of_one_hash_value_are_refused(keys, shared):
    text = "value: {" + ", ".join(f"{k}: 0" for k in keys) + "}\n"
    if shared is None:
        assert Free.fromYaml(string=text).value == dict.fromkeys(keys, 0)
    else:
        with pytest.raises(ValueError, match=re.escape(
                f"YAML mapping (line 1, column 8) refused: {shared} of its keys share one hash value")):
            Free.fromYaml(string=text)


def test_yaml_writes_what_it_reads_back_equal_without_aliases():
    texts = ["1e5", "1E+5", "0o17", ".5e5", ".5", "5.", "-.5", "010", "1:30", "<<", "2024-01-01", "+5", "1_000", "yes",
             "null", "", ".nan", "12:30:45", "1 kPa"]
    numbers = [1e17, 1e-5, -0.0, 5e-324, 1e300, math.inf, -math.inf, 10**30, -5, 0]
    day, shared = datetime.date(2024, 1, 1), [1, {"a": 2}]
    r = Free(value={"day": day, "again": day, "one": shared, "two": shared, **{t: t for t in texts}},
             items=texts + numbers)
    text = r.toYaml()
    assert "&id" not in text and "*id" not in text    # one object under two names is written twice
    back = Free.fromYaml(string=text)
    assert back == r and [type(x) for x in back.items] == [type(x) for x in r.items]


def test_failed_writer_leaves_file(tmp_path):
    class WithNone(HashableBaseModelIO):
        a: int | None = None
    p = tmp_path / "keep.toml"
    p.write_text("old", encoding="utf-8")
    with pytest.raises(TypeError, match=r"^Cannot write a as TOML: it is None, and TOML has no null"):
        WithNone().toToml(p)
    assert p.read_text(encoding="utf-8") == "old"
    with pytest.raises(TypeError, match=r"^Cannot write items\[1\]\.'x y' as TOML: it is None"):
        Record(items=[1, {"x y": None}]).toToml()


def test_bytes_form_is_pickled_dict(tmp_path):
    r = Record(a=2)
    blob = r.toBytes()
    assert pickle.loads(blob) == r.toDict()
    with pytest.raises((EOFError, pickle.UnpicklingError)):
        Record.fromBytes(binary=b"", path=str(tmp_path / "missing"))


class _Evil:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


@pytest.mark.parametrize("payload", ["global", "nested"])
def test_malicious_pickle_refused(tmp_path, payload):
    marker = tmp_path / "ran"
    evil = _Evil(marker)
    blob = pickle.dumps(evil if payload == "global" else {"a": 1, "inner": {"x": evil}})
    path = tmp_path / "evil.pkl"
    path.write_bytes(blob)
    with pytest.raises(pickle.UnpicklingError, match="system"):
        Record.fromBytes(path=str(path))
    assert not marker.exists()


def test_pickle_of_builtin_data_loads():
    data = {"a": 1, "b": "x", "items": [complex(1, 2), {1, 2}, (1, b"z"), None, True, 1.5]}
    for protocol in (2, pickle.DEFAULT_PROTOCOL, pickle.HIGHEST_PROTOCOL):
        if protocol < 3:   # bytes need _codecs.encode before protocol 3
            data["items"][2] = (1, "z")
        blob = pickle.dumps(data, protocol=protocol)
        assert Record.fromBytes(binary=blob).items == data["items"]


def _nested_tuple(levels):
    value = ()
    for _ in range(levels - 1):
        value = (value,)
    return value


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_as_picklers_write_them_load_to_the_nesting_bound(protocol):
    shared = [[k] for k in range(300)]        # memo indices beyond a byte
    # 200 levels: the dictionary, its list, a dictionary and a key of 197 tuples
    data = {"items": [{_nested_tuple(197): 1}, shared, shared, (shared[0],), frozenset([(1, (2,))])]}
    for blob in (pickle.dumps(data, protocol=protocol), pickletools.optimize(pickle.dumps(data, protocol=protocol))):
        assert Record.fromBytes(binary=blob).items == data["items"]
    data["items"][0] = {_nested_tuple(198): 1}
    with pytest.raises(pickle.UnpicklingError, match="^pickle refused: nested more than 200 levels deep$"):
        Record.fromBytes(binary=pickle.dumps(data, protocol=protocol))


def test_pickled_bytes_take_the_encoding_the_pickler_writes_only():
    def call_bytes(text, encoding):
        t, e = text.encode(), encoding.encode()
        return (b"\x80\x02}X\x05\x00\x00\x00items]cbuiltins\nbytes\nX" + len(t).to_bytes(4, "little") + t
                + b"X" + len(e).to_bytes(4, "little") + e + b"\x86Ras.")
    assert Record.fromBytes(binary=call_bytes("z\xff", "latin1")).items == [b"z\xff"]
    for encoding in ("utf-8", "latin-1", "idna"):
        with pytest.raises(pickle.UnpicklingError, match=f"^'builtins.bytes' called with the encoding '{encoding}' "
                           "is forbidden \\(its pickled form passes bytes, or a text and the encoding 'latin1'\\)$"):
            Record.fromBytes(binary=call_bytes("z", encoding))


def _frame(contents):
    return b"\x95" + len(contents).to_bytes(8, "little") + contents


def _cpython_pickles(data, protocol):
    """`data` as the interpreter's picklers write it (C to bytes and to a file, pure Python), and optimized."""
    file = io.BytesIO()
    pickle.dump(data, file, protocol)
    written = [pickle.dumps(data, protocol), file.getvalue(), pickle._dumps(data, protocol)]
    return written + [pickletools.optimize(blob) for blob in written]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_the_interpreter_s_pickles_load_frames_and_all(protocol):
    # many frames, and payloads over 64 kB, which the picklers write outside them
    items = ["y" * 70_000, list(range(50_000)), {str(k): [k, -k / 3] for k in range(20_000)}, "é" * 100,
             set(range(1000)), frozenset(range(1000)), (1, "two", [3.5])]
    if protocol >= 3:     # before, bytes take a global of _codecs
        items += [b"x" * 100_000, bytearray(b"z" * 200_000), b"", b"s", bytearray()]
    for blob in _cpython_pickles({"items": items}, protocol):
        frames = sum(op.name == "FRAME" for op, _, _ in pickletools.genops(blob))
        assert frames >= 10 or protocol < 4
        assert Record.fromBytes(binary=blob).items == items


# a dictionary, its key 'items', a list and a mark, outside any frame: bytes 0 to 11
_ITEMS = b"\x80\x04}\x8c\x05items]("


@pytest.mark.parametrize("body, text", [
    # an argument, a line, a payload and a length that run past the end of a frame
    (_frame(b"M\x01") + b"\x00es.", "the opcode at byte 21 runs past the end of its frame at byte 23"),
    (_frame(b"I1") + b"2\nes.", "the opcode at byte 21 runs past the end of its frame at byte 23"),
    (_frame(b"\x8c\x03ab") + b"ces.", "the opcode at byte 21 runs past the end of its frame at byte 25"),
    (_frame(b"X\x01\x00") + b"\x00\x00aes.", "the opcode at byte 21 runs past the end of its frame at byte 24"),
    (_frame(b"K\x01" + _frame(b"K\x02")) + b"es.", "a frame begins at byte 23, inside the frame that ends at byte 34"),
    # an opcode, an argument or a frame right at the end of a frame, a STOP inside one
    (_frame(b"K\x01") + b"K\x02es.", [1, 2]),
    (_frame(b"\x8c") + b"\x01aes.", ["a"]),
    (_frame(b"K\x01") + _frame(b"K\x02") + b"es.", [1, 2]),
    (_frame(b"K\x01es.") + b"trailing", [1]),
    (_frame(b"") + b"K\x01es.", [1]),
])
def test_every_opcode_keeps_within_its_frame(body, text):
    # An unpickler reading a file would take the argument from the bytes after the frame.
    if isinstance(text, list):
        assert Record.fromBytes(binary=_ITEMS + body).items == text
    else:
        with pytest.raises(pickle.UnpicklingError, match="^" + re.escape("pickle refused: " + text) + "$"):
            Record.fromBytes(binary=_ITEMS + body)


def test_python_2_s_byte_arrays_load():
    # bytearray(u'a\xff', 'latin-1'), as Python 2's pickler writes it at protocols 0 and 2
    for blob in (b"(dp0\nVitems\np1\n(lp2\nc__builtin__\nbytearray\np3\n(Va\xff\np4\nS'latin-1'\np5\ntp6\nRp7\nas.",
                 b"\x80\x02}q\x00X\x05\x00\x00\x00itemsq\x01]q\x02c__builtin__\nbytearray\nq\x03X\x03\x00\x00\x00a\xc3\xbf"
                 b"q\x04U\x07latin-1q\x05\x86q\x06Rq\x07as."):
        assert Record.fromBytes(binary=blob).items == [bytearray(b"a\xff")]


def _two_sets_of_one_list(members):
    """Two sets built from one memoized list of `members` small integers."""
    listed = b"".join(b"M" + k.to_bytes(2, "little") for k in range(members))
    return (b"\x80\x02}X\x05\x00\x00\x00items](cbuiltins\nset\nq\x00]q\x01(" + listed + b"e\x85R"
            b"h\x00h\x01\x85Res.")


@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
def test_a_pickle_holds_few_keys_that_could_collide(protocol):
    # Texts hash under a key of the interpreter's own; numbers and tuples of them can be made to collide.
    most = [set(range(1000)), frozenset(range(1000, 2000)), {(k, "k"): k for k in range(1500)},
            {k * 0.5: 0 for k in range(1500)}, {str(k): k for k in range(30_000)}]
    assert Record.fromBytes(binary=pickle.dumps({"items": most}, protocol)).items == most
    for items in ([*most, {True: 1}], [{k * M61 for k in range(1, 20_001)}], [{k * M61: 0 for k in range(1, 20_001)}]):
        with pytest.raises(pickle.UnpicklingError,
                           match="^pickle refused: more than 5000 mapping keys and set members that are not texts$"):
            Record.fromBytes(binary=pickle.dumps({"items": items}, protocol))


def test_constructors_count_what_they_build_against_the_pickle():
    assert Record.fromBytes(binary=_two_sets_of_one_list(2500)).items == [set(range(2500))] * 2
    with pytest.raises(pickle.UnpicklingError, match="^pickle refused: more than 5000 mapping keys"):
        Record.fromBytes(binary=_two_sets_of_one_list(2501))


def _memo_bomb(levels=9, width=9):
    """A pickle of `width`**`levels` leaves in a few hundred bytes: lists of memo references."""
    body = b"\x80\x04]\x94(" + b"\x8c\x03lol" * width + b"e"
    for k in range(1, levels + 1):
        body += b"]\x94(" + b"h" + bytes([k - 1]) + (b"h" + bytes([k - 1])) * (width - 1) + b"e"
    return body + b"."


PICKLE_BOMBS = {
    # 49 bytes asking for 2e9 zero bytes, the same as a byte array, and a list of them
    "bytes": b"\x80\x04\x95\x1f\x00\x00\x00\x00\x00\x00\x00\x8c\x08builtins\x94\x8c\x05bytes"
             b"\x94\x93\x94J\x00\x94\x35\x77\x85\x94R\x94.",
    "bytearray": b"\x80\x04cbuiltins\nbytearray\n(J\x00\x94\x35\x77tR.",
    "list": b"\x80\x04cbuiltins\nlist\n(cbuiltins\nbytes\n(J\x00\x94\x35\x77tRtR.",
    # lengths the unpickler would allocate before it reads
    "bytes8": b"\x80\x04\x8e" + (2**34).to_bytes(8, "little") + b"abc.",
    "bytearray8": b"\x80\x05\x96" + (2**34).to_bytes(8, "little") + b"abc.",
    "unicode8": b"\x80\x04\x8d" + (2**34).to_bytes(8, "little") + b"abc.",
    # references that multiply, or loop
    "memo": _memo_bomb(),
    "cycle": b"\x80\x04]\x94h\x00a.",
    # objects built by other means than plain data
    "build": b"\x80\x04}\x94}b.",
    "inst": b"\x80\x04(ibuiltins\nobject\n.",
    # a key of 200,000 nested tuples, which the interpreter would hash level by level
    "tuple key": b"\x80\x04})" + b"\x85" * 200_000 + b"Ns.",
    # memo indices the unpickler would allocate up to: 4 GB, 16 GB, 16 GB
    "long binput": b"\x80\x04Nr" + (2**28).to_bytes(4, "little") + b".",
    "long binput 2**30": b"\x80\x04Nr" + (2**30).to_bytes(4, "little") + b".",
    "put": b"Np1000000000\n.",
    # a codec whose time grows with the square of the text (minutes for these 120 kB)
    "punycode": b"\x80\x02cbuiltins\nbytes\nX" + (120_000).to_bytes(4, "little")
                + "".join(chr(0x4E00 + k % 20_000) for k in range(40_000)).encode() + b"X\x08\x00\x00\x00punycode\x86R.",
    # a BININT2 whose second byte lies past its frame: an unpickler reading a file drops that byte, reads
    # the two after the frame and then the opcodes inside the SHORT_BINBYTES the check saw: a memo
    # index of 16 GB; inside a BINBYTES the same way, the tuple key (a crash); other opcodes (65 bytes)
    "memo past a frame": b"\x80\x04" + _frame(b"NM\x01") + b"\x02C\x72" + (2**30).to_bytes(4, "little")
                         + b"N" * 110 + b".",
    "tuple key past a frame": b"\x80\x04" + _frame(b"NM\x01") + b"\x02BJ" + (0x0d104a).to_bytes(3, "little")
                              + (b"\x00})" + b"\x85" * 200_000 + b"Ns.").ljust(0x0d104a, b"x") + b".",
    "shifted": b"\x80\x04\x95\x12\x00\x00\x00\x00\x00\x00\x00}\x8c\x05items](]]M\xe6\x01aM\xea\x02K\x96\x87a"
               b"\x8f(K\x02K\x04\x90\x8f(K\x02\x90]\x94(K\x01]K\x02aeh\x00h\x00\x85es.",
    # one megabyte that the constructor copies a thousand times through a memo reference
    "copies": b"\x80\x04}\x8c\x05items](cbuiltins\nbytearray\n\x94B" + (1 << 20).to_bytes(4, "little") + bytes(1 << 20)
              + b"\x94" + b"h\x00h\x01\x85R" * 1000 + b"es.",
}


def test_pickle_bombs_are_refused_in_little_memory(run_python, tmp_path):
    bombs = tmp_path / "bombs"
    bombs.write_bytes(pickle.dumps(PICKLE_BOMBS))
    code = f"""
import pickle
from vqk.pydantic import HashableBaseModelIO
class Record(HashableBaseModelIO):
    items: list = []
for name, blob in pickle.loads(open({str(bombs)!r}, "rb").read()).items():
    try:
        hash(Record.fromBytes(binary=blob))
    except pickle.UnpicklingError as e:
        print(name, "refused:", e)
    else:
        print(name, "loaded")
# the peak resident size of this program (ru_maxrss would count the forked parent's too)
print(next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM')) // 1024)
"""
    out = run_python(code, memory=1 << 30, timeout=60)
    *lines, peak = out.stdout.splitlines()
    assert [line.split(" refused: ", 1)[0] for line in lines] == list(PICKLE_BOMBS), out.stdout + out.stderr
    assert int(peak) < 300, peak          # MB
    texts = dict(line.split(" refused: ", 1) for line in lines)
    assert texts["bytes"] == ("'builtins.bytes' called with an argument of type int is forbidden "
                              "(its pickled form passes bytes, or a text and the encoding 'latin1')")
    assert texts["list"] == "global 'builtins.list' is forbidden"
    assert texts["bytes8"] == "pickle data was truncated"
    assert "is far larger than the pickle itself" in texts["memo"]
    assert texts["cycle"].startswith("pickle refused: ")
    assert texts["build"] == "opcode 0x62 at byte 5 is forbidden: a record's pickle holds plain data only"
    assert texts["tuple key"] == "pickle refused: nested more than 200 levels deep"
    assert texts["long binput"] == ("memo index 268435456 at byte 3 is forbidden: a pickle numbers its memo "
                                    "entries from 0 upward, one per object before it")
    assert texts["put"].startswith("memo index 1000000000 at byte 1 is forbidden")
    assert texts["punycode"].startswith("'builtins.bytes' called with the encoding 'punycode' is forbidden")
    for name in ("memo past a frame", "tuple key past a frame"):
        assert texts[name] == "pickle refused: the opcode at byte 12 runs past the end of its frame at byte 14"
    assert texts["shifted"] == "pickle refused: the opcode at byte 27 runs past the end of its frame at byte 29"
    assert "is far larger than the pickle itself" in texts["copies"]


def test_encrypted_form(key):
    r = Record(a=9)
    t1, t2 = r.toCryptography(), r.toCryptography()
    assert t1 != t2
    assert Fernet(vp.key).decrypt(t1).decode("utf-8") == r.toJson()
    assert Record.fromCryptography(binary=t2) == r
    assert "a" not in Fernet(vp.key).decrypt(r.toCryptography(exclude={"a"})).decode()
    vp.key = Fernet.generate_key()
    with pytest.raises(InvalidToken):
        Record.fromCryptography(binary=t1)
    vp.key = b"short"
    with pytest.raises(ValueError):
        r.toCryptography()


@pytest.mark.parametrize("damage, text", [
    ("another key", "cannot be decrypted with the key in force (vqk.pydantic.key), or it is damaged"),
    ("cut short", "cannot be decrypted with the key in force (vqk.pydantic.key), or it is damaged"),
    ("empty", "is empty: it holds no record to decrypt"),
])
def test_a_token_that_cannot_be_decrypted_says_why(key, tmp_path, damage, text):
    token = Record(a=9).toCryptography()
    if damage == "another key":
        vp.key = Fernet.generate_key()
    token = {"another key": token, "cut short": token[:-5], "empty": b""}[damage]
    with pytest.raises(InvalidToken, match=re.escape(f"The token {text}")) as given:
        Record.fromCryptography(binary=token)
    assert type(given.value.__cause__) is InvalidToken
    path = tmp_path / "project.vqk"
    path.write_bytes(token)
    with pytest.raises(InvalidToken, match=re.escape(f"The file {str(path)!r} {text}")):
        Record.fromCryptography(path=path)


def test_a_token_of_other_bytes_than_a_record_s_text_says_so(tmp_path):
    token = Fernet(vp.key).encrypt(b"\x80\x04N.")
    with pytest.raises(UnicodeDecodeError, match=re.escape(
            "invalid start byte; The token decrypts, but not to a record's text (UTF-8): it holds no record")):
        Record.fromCryptography(binary=token)
    path = tmp_path / "project.vqk"
    path.write_bytes(token)
    with pytest.raises(UnicodeDecodeError, match=re.escape(f"; The file {str(path)!r} decrypts, but not")):
        Record.fromCryptography(path=path)


def test_assertions_skipped_under_optimize(tmp_path):
    code = ("from vqk.pydantic import HashableBaseModelIO as H\n"
            "try:\n    H.fromJson()\nexcept AssertionError:\n    print('assert')\n"
            "except Exception as e:\n    print(type(e).__name__)\n")
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(vp.__file__))
    env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")
    plain = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    opt = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=env)
    assert plain.stdout.strip() == "assert"
    assert opt.stdout.strip() == "TypeError"


def test_compiled_functions_have_signatures():
    import inspect
    sig = inspect.signature(HashableBaseModelIO.fromJson)
    assert list(sig.parameters) == ["string", "path", "kwargs"]
    assert sig.parameters["string"].kind is inspect.Parameter.KEYWORD_ONLY
    assert sig.parameters["path"].default is None
    assert str(inspect.signature(Record().toJson)).startswith("(path")
    fn = HashableBaseModelIO.__dict__["update"]
    assert list(inspect.signature(fn).parameters) == ["self", "data", "kwargs"]

    def plain(self, x): ...
    own = inspect.signature(plain)
    fn.__signature__ = own
    try:
        assert inspect.signature(fn) is own
    finally:
        del fn.__signature__
    assert list(inspect.signature(fn).parameters) == ["self", "data", "kwargs"]


# --- saves replace the file whole ----------------------------------------------------

class Big(HashableBaseModelIO):
    a: int = 0
    text: str = "x" * 20000


class _HalfWriter:
    """A file whose write stores half of the data and then fails as a full disk does."""

    def __init__(self, f):
        self._f = f

    def write(self, data):
        self._f.write(data[: len(data) // 2])
        self._f.flush()
        raise OSError(28, "No space left on device")

    def __getattr__(self, name):
        return getattr(self._f, name)


@pytest.mark.parametrize("form", FORMS)
def test_a_save_failing_midway_keeps_the_old_file(form, tmp_path, monkeypatch):
    import builtins
    path = tmp_path / ("big." + form.lower())
    getattr(Big(a=1), "to" + form)(path)
    os.chmod(path, 0o640)
    before = path.read_bytes()
    real_open = builtins.open

    def half_open(file, mode="r", *args, **kwargs):
        f = real_open(file, mode, *args, **kwargs)
        return _HalfWriter(f) if "w" in mode else f
    monkeypatch.setattr(builtins, "open", half_open)
    with pytest.raises(OSError, match="No space left"):
        getattr(Big(a=2), "to" + form)(path)
    monkeypatch.undo()
    assert path.read_bytes() == before and os.listdir(tmp_path) == [path.name]
    assert getattr(Big, "from" + form)(path=str(path)).a == 1
    # a complete save replaces the file and keeps its permissions
    getattr(Big(a=3), "to" + form)(str(path))
    assert getattr(Big, "from" + form)(path=str(path)).a == 3
    assert os.stat(path).st_mode & 0o777 == 0o640 and os.listdir(tmp_path) == [path.name]


def test_a_save_over_the_file_size_limit_keeps_the_old_file(tmp_path):
    path = tmp_path / "big.json"
    Big(a=1, text="y" * 60000).toJson(path)
    before = path.read_bytes()
    code = ("import resource, sys\nfrom vqk.pydantic import HashableBaseModelIO\n"
            "class Big(HashableBaseModelIO):\n    a: int = 0\n    text: str = ''\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))\n"
            "try:\n    Big(a=2, text='z' * 60000).toJson(sys.argv[1])\n"
            "except OSError as e:\n    print(e.errno)\n")
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(vp.__file__))
    env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.stdout.strip() == "27", out.stderr          # EFBIG
    assert path.read_bytes() == before and os.listdir(tmp_path) == [path.name]
    assert Big.fromJson(path=str(path)).a == 1


def test_saves_through_links_and_to_places_that_cannot_be_replaced(tmp_path):
    target = tmp_path / "real.json"
    Record(a=1).toJson(target)
    link = tmp_path / "link.json"
    link.symlink_to(target.name)
    Record(a=2).toJson(str(link))
    assert link.is_symlink() and Record.fromJson(path=str(target)).a == 2
    with pytest.raises(IsADirectoryError):
        Record().toJson(tmp_path)
    with pytest.raises(FileNotFoundError, match="missing"):
        Record().toBytes(tmp_path / "missing" / "r.bin")
    assert sorted(os.listdir(tmp_path)) == ["link.json", "real.json"]


def unprivileged():
    """A command prefix under which a child cannot write where the permissions
    forbid it (root drops its override), or None where there is none."""
    if os.geteuid() != 0:
        return []
    prefix = ["setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"]
    try:
        probe = subprocess.run([*prefix, "true"], capture_output=True, timeout=30)
    except OSError:
        return None
    return prefix if probe.returncode == 0 else None


BIG = ("import sys\nfrom vqk.pydantic import HashableBaseModelIO\n"
       "class Big(HashableBaseModelIO):\n    a: int = 0\n    text: str = 'x' * 20000\n")


@pytest.mark.parametrize("form", ["Json", "Bytes"])
def test_a_save_that_cannot_write_beside_the_file_is_refused(form, tmp_path, run_python):
    prefix = unprivileged()
    if prefix is None:
        pytest.skip("no way to run a child without root's override of file permissions")
    folder = tmp_path / "read-only"
    folder.mkdir()
    path = folder / ("big." + form.lower())
    getattr(Big(a=1), "to" + form)(path)
    before = path.read_bytes()
    code = BIG + (f"for p in sys.argv[1:]:\n    try:\n        Big(a=2).to{form}(p)\n"
                  "    except OSError as e:\n        print(type(e).__name__, e)\n")
    folder.chmod(0o555)
    try:
        out = run_python(code, str(path), str(folder / "new.json"), prefix=prefix, timeout=120)
    finally:
        folder.chmod(0o755)
    refused, new = out.stdout.splitlines()
    assert refused == (f"PermissionError [Errno 13] cannot write a temporary file beside {str(path)!r} "
                       "(Permission denied); the project was not changed"), out.stderr
    assert new.startswith("PermissionError")          # a new file: the plain error of its creation
    assert path.read_bytes() == before and os.listdir(folder) == [path.name]


def test_devices_are_written_directly(tmp_path):
    Big(a=2).toJson("/dev/null")
    Big(a=2).toBytes(os.devnull)


# Code that defines kill_save(path, size): a save of Big(a=2, text="x" * size)
# to path, in a child of its own, killed while it syncs its new file.
KILL_SAVE = (
    "import subprocess, sys\n"
    "def kill_save(path, size):\n"
    "    saving = subprocess.Popen([sys.executable, '-c', SAVING, path, str(size)], stdout=subprocess.PIPE,\n"
    "                              text=True)\n"
    "    try:\n"
    "        assert saving.stdout.readline() == 'writing\\n'\n"
    "    finally:\n"
    "        saving.kill()\n"
    "        saving.wait()\n"
    "SAVING = " + repr(BIG + "import os, time\n"
                       "os.fsync = lambda fd: (print('writing', flush=True), time.sleep(60))\n"
                       "Big(a=2, text='x' * int(sys.argv[2])).toJson(sys.argv[1])\n") + "\n")


def test_the_next_save_removes_what_a_killed_save_left(tmp_path, run_python):
    path = tmp_path / "big.json"
    Big(a=1).toJson(path)
    out = run_python(KILL_SAVE + "kill_save(sys.argv[1], 20000)\n", str(path), timeout=120)
    assert out.returncode == 0, out.stderr
    (stale,) = [name for name in os.listdir(tmp_path) if name != path.name]
    assert stale.startswith(".big.json.") and stale.endswith(".tmp")
    # A save in progress holds its new file locked; another file's are no concern.
    live, other = tmp_path / ".big.json.abcdef012345.tmp", tmp_path / ".other.json.0123456789ab.tmp"
    other.write_text("{")
    holder = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys, time\n"
                               "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)\n"
                               "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('locked', flush=True)\ntime.sleep(60)",
                               str(live)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        Big(a=3).toJson(path)
    finally:
        holder.kill()
        holder.wait()
    assert sorted(os.listdir(tmp_path)) == sorted([path.name, live.name, other.name])
    assert Big.fromJson(path=str(path)).a == 3


def own_tmpfs(folder, options):
    """A command prefix under which a child sees a small file system of its own
    (tmpfs with `options`) on `folder`, in a mount namespace of its own, or None
    where none can be mounted."""
    for unshare in (["unshare", "-m"], ["unshare", "-rm"]):
        prefix = [*unshare, "sh", "-c", f'mount -t tmpfs -o {options} tmpfs "$0" && exec "$@"', str(folder)]
        try:
            if subprocess.run([*prefix, "true"], capture_output=True, timeout=30).returncode == 0:
                return prefix
        except OSError:
            return None
    return None


def test_a_save_on_a_disk_without_a_free_inode_is_refused(tmp_path, run_python):
    mount = own_tmpfs(tmp_path, "size=1m,nr_inodes=3")
    if mount is None:
        pytest.skip("no file system of its own can be mounted for a child")
    code = BIG + ("import os\npath = os.path.join(sys.argv[1], 'big.json')\nBig(a=1).toJson(path)\n"
                  "before = open(path, 'rb').read()\nopen(os.path.join(sys.argv[1], 'fill'), 'w').close()\n"
                  "try:\n    Big(a=2).toJson(path)\nexcept OSError as e:\n    print(e)\n"
                  "print(open(path, 'rb').read() == before, sorted(os.listdir(sys.argv[1])))\n")
    out = run_python(code, str(tmp_path), prefix=mount, timeout=120)
    assert out.stdout.splitlines() == [
        f"[Errno 28] cannot write a temporary file beside {str(tmp_path / 'big.json')!r} "
        "(No space left on device); the project was not changed",
        "True ['big.json', 'fill']"], out.stderr


def test_a_full_disk_takes_the_next_save_after_a_killed_one(tmp_path, run_python):
    mount = own_tmpfs(tmp_path, "size=1m")
    if mount is None:
        pytest.skip("no file system of its own can be mounted for a child")
    # The killed save's file takes the room of the next save's.
    code = KILL_SAVE + BIG + (
        "import os\nfolder = sys.argv[1]\npath, text = os.path.join(folder, 'big.json'), 'x' * 300000\n"
        "Big(a=1, text=text).toJson(path)\nkill_save(path, len(text))\n"
        "fill = os.open(os.path.join(folder, 'fill'), os.O_WRONLY | os.O_CREAT)\n"
        "try:\n    while True:\n        os.write(fill, bytes(65536))\n"
        "except OSError as e:\n    print(e.strerror)\nos.close(fill)\n"
        "print(sum(name.startswith('.big.json.') for name in os.listdir(folder)), 'left by the killed save')\n"
        "try:\n    Big(a=3, text=text).toJson(path)\nexcept OSError as e:\n    print(e)\n"
        "print(Big.fromJson(path=path).a, sorted(os.listdir(folder)))\n")
    out = run_python(code, str(tmp_path), prefix=mount, timeout=120)
    assert out.stdout.splitlines() == [
        "No space left on device", "1 left by the killed save", "3 ['big.json', 'fill']"], out.stderr


def child_env():
    """The environment of a child interpreter that imports the package this run imports."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [
        os.path.dirname(os.path.dirname(vp.__file__)), os.environ.get("PYTHONPATH")])))


def test_no_one_else_can_open_a_save_s_hidden_file(tmp_path):
    path = tmp_path / "big.json"
    Big(a=0).toJson(path)
    os.chmod(path, 0o600)
    code = BIG + "import os\nos.umask(0o022)\nfor i in range(300):\n    Big(a=i).toJson(sys.argv[1])\n"
    seen, open_to_others = 0, set()
    with tempfile.TemporaryFile("w+") as errors, subprocess.Popen(
            [sys.executable, "-c", code, str(path)], stderr=errors, env=child_env()) as saving:
        deadline = time.monotonic() + 120
        while saving.poll() is None and time.monotonic() < deadline:
            with os.scandir(tmp_path) as entries:
                for entry in entries:
                    if not entry.name.startswith("."):
                        continue
                    try:
                        mode = entry.stat(follow_symlinks=False).st_mode
                    except FileNotFoundError:
                        continue
                    seen += 1
                    if mode & 0o077:
                        open_to_others.add(oct(mode & 0o777))
        saving.kill()
        saving.wait()
        errors.seek(0)
        assert saving.returncode == 0, errors.read()
    assert seen and not open_to_others
    assert os.stat(path).st_mode & 0o777 == 0o600 and os.listdir(tmp_path) == [path.name]
    assert Big.fromJson(path=str(path)).a == 299


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o027, 0o640), (0o077, 0o600)])
def test_a_new_file_gets_the_default_permissions(umask, mode, tmp_path, run_python):
    path = tmp_path / "new.json"
    code = BIG + f"import os\nos.umask({umask})\nBig().toJson(sys.argv[1])\n"
    out = run_python(code, str(path), timeout=60)
    assert out.returncode == 0, out.stderr
    assert os.stat(path).st_mode & 0o777 == mode and os.listdir(tmp_path) == [path.name]


def without_chown(groups):
    """A command prefix under which a child keeps root's user but belongs to `groups` too and can give
    a file only its own user and one of its groups (it drops the capabilities to change owners and to
    override permissions), or None where there is none."""
    if os.geteuid() != 0:
        return None
    prefix = ["setpriv", "--groups=" + ",".join(map(str, groups)), "--inh-caps=-all",
              "--bounding-set=-chown,-fowner,-fsetid,-dac_override,-dac_read_search"]
    try:
        probe = subprocess.run([*prefix, "true"], capture_output=True, timeout=30)
    except OSError:
        return None
    return prefix if probe.returncode == 0 else None


@pytest.mark.parametrize("owner, group, mode, replaced", [
    (1000, 1001, 0o660, False),     # another user's file, shared with a group of the saver's
    (0, 1002, 0o640, False),        # the saver's file, in a group the saver is not in
    (0, 1001, 0o660, True),         # the saver's file, in one of its groups
])
def test_a_save_keeps_the_owner_and_group_of_a_shared_file(owner, group, mode, replaced, tmp_path, run_python):
    prefix = without_chown([1001])
    if prefix is None:
        pytest.skip("no way to run a child that cannot change the owner of a file")
    path = tmp_path / "shared.json"
    Big(a=1).toJson(path)
    os.chown(path, owner, group)
    os.chmod(path, mode)
    before = os.stat(path)
    out = run_python(BIG + "Big(a=2).toJson(sys.argv[1])\n", str(path), prefix=prefix, timeout=60)
    assert out.returncode == 0, out.stderr
    after = os.stat(path)
    # The file stays its owner's and its group's: where a new file cannot be given them, it is written in place.
    assert (after.st_uid, after.st_gid, after.st_mode & 0o7777) == (owner, group, mode)
    assert (after.st_ino != before.st_ino) == replaced
    assert Big.fromJson(path=str(path)).a == 2 and os.listdir(tmp_path) == [path.name]


def test_a_fifo_of_a_hidden_file_s_name_does_not_hold_up_a_save(tmp_path, run_python):
    path = tmp_path / "p.json"
    Big(a=1).toJson(path)
    fifo = tmp_path / ".p.json.0123456789ab.tmp"
    os.mkfifo(fifo)
    out = run_python(BIG + "Big(a=2).toJson(sys.argv[1])\nprint('saved')\n", str(path), timeout=30)
    assert out.stdout == "saved\n", out.stderr
    assert Big.fromJson(path=str(path)).a == 2 and sorted(os.listdir(tmp_path)) == [fifo.name, path.name]


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_a_save_s_clean_up_goes_on(stop, tmp_path, monkeypatch):
    path = tmp_path / "p.json"
    Big(a=1).toJson(path)

    def listdir(folder):
        raise stop()
    monkeypatch.setattr(os, "listdir", listdir)       # looking for files of killed saves
    with pytest.raises(stop):
        Big(a=2).toJson(path)
    monkeypatch.undo()
    assert Big.fromJson(path=str(path)).a == 1 and os.listdir(tmp_path) == [path.name]


def test_a_file_system_that_refuses_permissions_still_takes_saves(tmp_path, monkeypatch):
    # vfat and some FUSE file systems refuse chmod (EPERM)
    old = tmp_path / "old.json"
    Big(a=1).toJson(old)
    os.chmod(old, 0o644)

    def fchmod(fd, mode):
        raise PermissionError(errno.EPERM, "Operation not permitted")
    monkeypatch.setattr(os, "fchmod", fchmod)
    Big(a=2).toJson(tmp_path / "new.json")
    Big(a=3).toJson(old)
    monkeypatch.undo()
    assert os.stat(tmp_path / "new.json").st_mode & 0o777 == 0o600     # a new file stays owner-only
    assert os.stat(old).st_mode & 0o777 == 0o644                        # an old one is written in place
    assert Big.fromJson(path=str(tmp_path / "new.json")).a == 2 and Big.fromJson(path=str(old)).a == 3
    assert sorted(os.listdir(tmp_path)) == ["new.json", "old.json"]
