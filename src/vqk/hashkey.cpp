// vqk.hashkey: cache keys built from the content of a call's arguments.
//
// Records key by their content hash, tables and arrays by shape, dtype, labels
// and a digest of their data, mappings and sequences by their items; any other
// argument must be hashable and keys as it is. Every composite key is tagged
// with a private marker object, so no plain argument can equal one.
#include <vqkrt/runtime.hpp>

namespace py = pybind11;
using namespace vqkrt;

namespace {

struct State {
    py::object record;     // HashableBaseModelIO
    py::object frame;      // pandas.DataFrame
    py::object series;     // pandas.Series
    py::object index;      // pandas.Index
    py::object ndarray;    // numpy.ndarray
    py::object ascontig;   // numpy.ascontiguousarray
    py::object mapping;    // collections.abc.Mapping
    py::object sequence;   // collections.abc.Sequence
    py::object set;        // collections.abc.Set
    py::object digest;     // hashlib.blake2b
    // Markers of the composite keys.
    py::object t_record, t_frame, t_series, t_index, t_array, t_mapping, t_set, t_list, t_tuple,
        t_sequence, t_kwargs;
};

py::object key_of(const State& s, py::handle obj, int depth);

py::tuple items_key(const State& s, py::handle items, int depth) {
    py::list out;
    for (py::handle item : items) out.append(key_of(s, item, depth + 1));
    return py::tuple(out);
}

py::object array_key(const State& s, py::handle arr, int depth) {
    py::object dtype = arr.attr("dtype");
    py::tuple shape = arr.attr("shape");
    if (std::string(py::str(dtype.attr("kind"))) == "O")
        return py::make_tuple(s.t_array, shape, py::str(dtype),
                              items_key(s, arr.attr("ravel")().attr("tolist")(), depth));
    // The raw bytes as one flat uint8 view: also for empty, 0-d and datetime arrays,
    // which a memoryview cannot cast.
    py::object data = s.ascontig(arr).attr("reshape")(-1).attr("view")("u1");
    py::object hasher = s.digest(data, py::arg("digest_size") = 32);
    return py::make_tuple(s.t_array, shape, py::str(dtype), dtype.attr("str"),
                          hasher.attr("digest")());
}

py::object index_key(const State& s, py::handle idx, int depth) {
    return py::make_tuple(s.t_index, type_name(idx), key_of(s, idx.attr("names"), depth + 1),
                          array_key(s, idx.attr("to_numpy")(), depth));
}

py::object key_of(const State& s, py::handle obj, int depth) {
    if (depth > 200) raise(PyExc_RecursionError, "hashkey: arguments nested too deeply");
    PyObject* p = obj.ptr();
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
        PyUnicode_CheckExact(p) || PyBytes_CheckExact(p))
        return py::reinterpret_borrow<py::object>(obj);
    if (py::isinstance(obj, s.record)) {
        py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(p));
        // The record's own content hash: the full digest, not hash()'s reduced value.
        return py::make_tuple(s.t_record, cls.attr("__module__"), cls.attr("__qualname__"),
                              obj.attr("__hash__")());
    }
    if (py::isinstance(obj, s.frame)) {
        py::list cols;
        for (py::handle item : obj.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            cols.append(array_key(s, pair[1].attr("to_numpy")(), depth + 1));
        }
        return py::make_tuple(s.t_frame, index_key(s, obj.attr("columns"), depth + 1),
                              index_key(s, obj.attr("index"), depth + 1), py::tuple(cols));
    }
    if (py::isinstance(obj, s.series))
        return py::make_tuple(s.t_series, key_of(s, obj.attr("name"), depth + 1),
                              index_key(s, obj.attr("index"), depth + 1),
                              array_key(s, obj.attr("to_numpy")(), depth + 1));
    if (py::isinstance(obj, s.index)) return index_key(s, obj, depth + 1);
    if (py::isinstance(obj, s.ndarray)) return array_key(s, obj, depth + 1);
    if (py::isinstance(obj, s.mapping)) {
        py::list items;
        for (py::handle item : obj.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            items.append(py::make_tuple(key_of(s, pair[0], depth + 1), key_of(s, pair[1], depth + 1)));
        }
        return py::make_tuple(s.t_mapping, py::tuple(items));
    }
    if (PyList_Check(p)) return py::make_tuple(s.t_list, items_key(s, obj, depth));
    if (PyTuple_Check(p)) return py::make_tuple(s.t_tuple, items_key(s, obj, depth));
    if (py::isinstance(obj, s.set)) {
        py::object fs = py::module_::import("builtins").attr("frozenset")(items_key(s, obj, depth));
        return py::make_tuple(s.t_set, fs);
    }
    if (py::isinstance(obj, s.sequence) && !PyUnicode_Check(p) && !PyBytes_Check(p) &&
        !PyByteArray_Check(p))
        return py::make_tuple(s.t_sequence, items_key(s, obj, depth));
    // Anything else keys as it is; an unhashable object fails here.
    py::hash(obj);
    return py::reinterpret_borrow<py::object>(obj);
}

void build(py::module_& m) {
    auto st = std::make_shared<State>();
    st->record = py::module_::import("vqk.pydantic").attr("HashableBaseModelIO");
    py::object pd = py::module_::import("pandas");
    py::object np = py::module_::import("numpy");
    py::object abc = py::module_::import("collections.abc");
    st->frame = pd.attr("DataFrame");
    st->series = pd.attr("Series");
    st->index = pd.attr("Index");
    st->ndarray = np.attr("ndarray");
    st->ascontig = np.attr("ascontiguousarray");
    st->mapping = abc.attr("Mapping");
    st->sequence = abc.attr("Sequence");
    st->set = abc.attr("Set");
    st->digest = py::module_::import("hashlib").attr("blake2b");

    // Markers: instances of a private class, equal only to themselves.
    ClassBuilder mk(m, "_Marker", py::tuple());
    mk.bind(false);
    mk.method("__repr__", nullptr, Sig().arg("self"), [](const Args& a) -> py::object {
        return py::str("<" + std::string(py::str(a[0].attr("_name"))) + ">");
    });
    py::object marker = mk.build();
    auto make = [&](const char* name) {
        py::object o = marker();
        o.attr("_name") = py::str(name);
        return o;
    };
    st->t_record = make("record");
    st->t_frame = make("DataFrame");
    st->t_series = make("Series");
    st->t_index = make("Index");
    st->t_array = make("ndarray");
    st->t_mapping = make("mapping");
    st->t_set = make("set");
    st->t_list = make("list");
    st->t_tuple = make("tuple");
    st->t_sequence = make("sequence");
    st->t_kwargs = make("kwargs");

    def(m, "hashkey", nullptr, Sig().varargs().varkw(), [st](const Args& a) -> py::object {
            py::tuple args = a.varargs();
            py::list out;
            for (py::handle x : args) out.append(key_of(*st, x, 0));
            py::dict kw = a.kwargs();
            if (kw.size()) {
                out.append(st->t_kwargs);
                py::list names = py::module_::import("builtins").attr("sorted")(kw);
                for (py::handle name : names)
                    out.append(py::make_tuple(name, key_of(*st, kw[name], 0)));
            }
            return py::tuple(out);
        });
}

}  // namespace

PYBIND11_MODULE(hashkey, m) { build(m); }
