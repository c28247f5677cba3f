// vqk.hashkey: cache keys built from the content of a call's arguments.
//
// Records key by a digest of their content: every field, read in a binary
// form (type tags, lengths, numbers by their bits, texts as UTF-8; a list of
// numbers and gaps as one float64 run with a gap mask), so a table of rows
// costs one pass over its cells instead of a JSON dump. Records whose class
// changes what its JSON form holds (its own hash, dump or serializers,
// computed fields) key by their own content hash instead. Tables and arrays
// key by shape, dtype, labels and a digest of their data, mappings and
// sequences by their items; any other argument must be hashable and keys as
// it is. Every composite key is tagged with a private marker object, so no
// plain argument can equal one.
//
// Inside `content_scope` a record object's content is read once per thread:
// the cached methods open one around each call, so the layers of one call
// share the key of their instance, and `record_key` gives code they call a
// key of a part of it (a project's database) without reading it again.
// Outside a scope every key reads afresh.
#include <vqkrt/runtime.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace vqkrt;

namespace {

struct RecordClass {
    unsigned int tag = 0;
    bool content = false;
    py::object module, qualname;
    std::vector<py::str> fields;
};

struct State {
    py::object record;    // HashableBaseModelIO
    py::object frame;     // pandas.DataFrame
    py::object series;    // pandas.Series
    py::object index;     // pandas.Index
    py::object ndarray;   // numpy.ndarray
    py::object ascontig;  // numpy.ascontiguousarray
    py::object mapping;   // collections.abc.Mapping
    py::object sequence;  // collections.abc.Sequence
    py::object set;       // collections.abc.Set
    py::object digest;    // hashlib.sha256
    // The members a record class must take from the base for its fields to
    // be its content: (name, the base's attribute) pairs.
    std::vector<std::pair<py::str, py::object>> inherited;
    std::unordered_map<PyTypeObject*, std::shared_ptr<const RecordClass>> classes;
    // Markers of the composite keys.
    py::object t_record, t_frame, t_series, t_index, t_array, t_mapping, t_set, t_list, t_tuple,
        t_sequence, t_kwargs, t_part;
};

py::object key_of(State& s, py::handle obj, int depth);

// The SHA-256 digest of `data` (any buffer), 32 bytes.
py::object digest_of(State& s, py::handle data) { return s.digest(data).attr("digest")(); }

py::tuple items_key(State& s, py::handle items, int depth) {
    py::list out;
    for (py::handle item : items) out.append(key_of(s, item, depth + 1));
    return py::tuple(out);
}

py::object array_key(State& s, py::handle arr, int depth) {
    py::object dtype = arr.attr("dtype");
    py::tuple shape = arr.attr("shape");
    if (std::string(py::str(dtype.attr("kind"))) == "O")
        return py::make_tuple(s.t_array, shape, py::str(dtype),
                              items_key(s, arr.attr("ravel")().attr("tolist")(), depth));
    // The raw bytes as one flat uint8 view: also for empty, 0-d and datetime arrays,
    // which a memoryview cannot cast.
    py::object data = s.ascontig(arr).attr("reshape")(-1).attr("view")("u1");
    return py::make_tuple(s.t_array, shape, py::str(dtype), dtype.attr("str"), digest_of(s, data));
}

// ---------------------------------------------------------------------------
// Record content

// Whether a record's fields are its content: its class takes the hash, the
// dumps and `exclude` from the base and declares no computed field, no
// serializer that changes the JSON form and no JSON encoder, so its JSON form is made of the field
// values alone (and a key that reads every value tells apart at least what
// that form tells apart).
bool fields_are_content(State& s, py::handle cls) {
    if (!PyObject_HasAttrString(cls.ptr(), "model_fields")) return false;  // not pydantic 2
    for (const auto& member : s.inherited) {
        PyObject* own = PyObject_GetAttr(cls.ptr(), member.first.ptr());
        if (!own) {
            PyErr_Clear();
            return false;
        }
        bool same = own == member.second.ptr();
        Py_DECREF(own);
        if (!same) return false;
    }
    if (py::len(cls.attr("model_computed_fields"))) return false;
    py::object config = py::getattr(cls, "model_config", py::none());
    if (!py::isinstance<py::dict>(config) || py::dict(config).contains("json_encoders"))
        return false;
    py::object decorators = py::getattr(cls, "__pydantic_decorators__", py::none());
    if (decorators.is_none()) return false;
    if (py::len(decorators.attr("model_serializers"))) return false;
    // A field serializer that marks itself `json_unchanged` leaves the JSON form
    // as it is (it changes another form only, such as TOML's gaps).
    for (auto item : py::dict(decorators.attr("field_serializers"))) {
        py::object func = py::getattr(item.second, "func", py::none());
        if (!py::getattr(func, "json_unchanged", py::bool_(false)).equal(py::bool_(true)))
            return false;
    }
    return true;
}

// What the key of a record class's instances needs of the class: whether
// its fields are its content and, if so, their names. Kept per class while
// the class is unchanged (its version tag, which any change of the class or
// of a base renews); a tag is never given to two classes.
std::shared_ptr<const RecordClass> record_class(State& s, py::handle cls) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    const bool tagged = PyUnstable_Type_AssignVersionTag(tp) != 0;
    auto found = s.classes.find(tp);
    if (tagged && found != s.classes.end() && found->second->tag == tp->tp_version_tag)
        return found->second;
    auto info = std::make_shared<RecordClass>();
    info->content = fields_are_content(s, cls);
    if (info->content) {
        info->module = cls.attr("__module__");
        info->qualname = cls.attr("__qualname__");
        for (auto item : py::dict(cls.attr("model_fields")))
            info->fields.emplace_back(py::reinterpret_borrow<py::str>(item.first));
    }
    if (tagged) {
        info->tag = tp->tp_version_tag;
        s.classes[tp] = info;
    }
    return info;
}

// The key a record's own content hash gives: the full digest, not hash()'s
// reduced value.
py::object hashed_record_key(State& s, py::handle obj) {
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    return py::make_tuple(s.t_record, cls.attr("__module__"), cls.attr("__qualname__"),
                          obj.attr("__hash__")());
}

// Writes a value in a binary form that tells every two different contents
// apart (a tag per value, lengths before items, numbers by their bits) and
// digests it as it grows. What has no such form (tables, arrays, sets,
// other objects) is keyed by key_of and kept beside the digest.
class Encoder {
public:
    // `parts` (optional) receives each record written inside the first one,
    // in the order they are written.
    explicit Encoder(State& s, std::vector<py::object>* parts = nullptr)
        : s_(s), hasher_(s.digest()), parts_(parts) {}

    void value(py::handle obj, int depth) {
        if (depth > 200) raise(PyExc_RecursionError, "hashkey: arguments nested too deeply");
        PyObject* p = obj.ptr();
        if (p == Py_None) return tag('N');
        if (p == Py_True) return tag('T');
        if (p == Py_False) return tag('F');
        if (PyFloat_CheckExact(p)) {
            tag('d');
            return number(PyFloat_AS_DOUBLE(p));
        }
        if (PyLong_CheckExact(p)) return integer(obj);
        if (PyUnicode_CheckExact(p)) {
            tag('s');
            return text(obj);
        }
        if (PyBytes_CheckExact(p)) {
            tag('b');
            return raw(PyBytes_AS_STRING(p), static_cast<size_t>(PyBytes_GET_SIZE(p)));
        }
        if (PyList_CheckExact(p)) return list(obj, depth);
        if (PyTuple_CheckExact(p)) {
            const Py_ssize_t n = PyTuple_GET_SIZE(p);
            tag('u');
            length(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) value(PyTuple_GET_ITEM(p, i), depth + 1);
            return;
        }
        if (PyDict_CheckExact(p)) return mapping(obj, depth);
        if (py::isinstance(obj, s_.record)) {
            if (parts_) parts_->push_back(py::reinterpret_borrow<py::object>(obj));
            return record(obj, depth);
        }
        tag('x');
        length(extras_.size());
        extras_.append(key_of(s_, obj, depth + 1));
    }

    void record(py::handle obj, int depth) {
        auto cls = record_class(s_, reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
        if (!cls->content) {
            tag('h');
            length(extras_.size());
            extras_.append(hashed_record_key(s_, obj));
            return;
        }
        tag('r');
        text(cls->module);
        text(cls->qualname);
        length(cls->fields.size());
        for (const py::str& name : cls->fields) {
            text(name);
            value(obj.attr(name), depth + 1);
        }
        // Fields beyond the declared ones, where the class keeps them.
        value(py::getattr(obj, "__pydantic_extra__", py::none()), depth + 1);
    }

    // (digest, keys of what has no binary form), the key of what was written.
    py::tuple finish() {
        flush();
        return py::make_tuple(hasher_.attr("digest")(), py::tuple(extras_));
    }

private:
    // Room for n more bytes at the end of the buffer, digesting what it holds
    // first when they do not fit.
    char* room(size_t n) {
        if (used_ + n > size_) {
            flush();
            if (n > size_) {
                buf_.reset(new char[n]);
                size_ = n;
            }
        }
        char* at = buf_.get() + used_;
        used_ += n;
        return at;
    }
    void tag(char c) { *room(1) = c; }
    void put(const void* data, size_t n) { std::memcpy(room(n), data, n); }
    void length(size_t n) {
        const uint64_t v = n;
        put(&v, sizeof v);
    }
    void number(double x) { put(&x, sizeof x); }
    void raw(const char* data, size_t n) {
        length(n);
        put(data, n);
    }
    void text(py::handle str) {
        if (!PyUnicode_Check(str.ptr())) str = py::str(str);
        Py_ssize_t n = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(str.ptr(), &n)) {
            tag('8');
            return raw(utf8, static_cast<size_t>(n));
        }
        // Lone surrogates: their bytes are no valid UTF-8 of any other text.
        PyErr_Clear();
        py::object b = py::reinterpret_steal<py::object>(
            PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
        if (!b) throw py::error_already_set();
        tag('?');
        raw(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
    }
    void integer(py::handle obj) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            tag('i');
            return put(&v, sizeof v);
        }
        tag('I');
        text(py::str(obj));
    }
    static bool number_or_gap(PyObject* item) {
        return item == Py_None || PyFloat_CheckExact(item);
    }

    // Floats and gaps (None) as one float64 run (a gap as 0.0) with a mask of
    // one bit per gap: a table (rows of one length), one list, or any other
    // list item by item.
    void list(py::handle obj, int depth) {
        PyObject* p = obj.ptr();
        if (table(p)) return;
        const Py_ssize_t n = PyList_GET_SIZE(p);
        bool numbers = n > 0;
        for (Py_ssize_t i = 0; i < n && numbers; ++i)
            numbers = number_or_gap(PyList_GET_ITEM(p, i));
        if (numbers) {
            tag('v');
            length(static_cast<size_t>(n));
            mask_.assign((static_cast<size_t>(n) + 7) / 8, 0);
            cells(p, 0);
            put(mask_.data(), mask_.size());
            return;
        }
        tag('l');
        length(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
            PyObject* item = PyList_GET_ITEM(p, i);
            Py_INCREF(item);  // held while written: the list may change meanwhile
            try {
                value(item, depth + 1);
            } catch (...) {
                Py_DECREF(item);
                throw;
            }
            Py_DECREF(item);
        }
    }
    // Rows of one length (at least one), each of floats and gaps: the shape,
    // then the cells row by row, then one mask.
    bool table(PyObject* p) {
        const Py_ssize_t n = PyList_GET_SIZE(p);
        if (!n || !PyList_CheckExact(PyList_GET_ITEM(p, 0))) return false;
        const Py_ssize_t m = PyList_GET_SIZE(PyList_GET_ITEM(p, 0));
        if (!m) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* row = PyList_GET_ITEM(p, i);
            if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != m) return false;
            for (Py_ssize_t j = 0; j < m; ++j)
                if (!number_or_gap(PyList_GET_ITEM(row, j))) return false;
        }
        tag('t');
        length(static_cast<size_t>(n));
        length(static_cast<size_t>(m));
        const size_t width = static_cast<size_t>(m);
        mask_.assign((static_cast<size_t>(n) * width + 7) / 8, 0);
        for (Py_ssize_t i = 0; i < n; ++i)
            cells(PyList_GET_ITEM(p, i), static_cast<size_t>(i) * width);
        put(mask_.data(), mask_.size());
        return true;
    }
    // The items of a list of floats and gaps, the first one cell `first` of the mask.
    void cells(PyObject* row, size_t first) {
        const size_t count = static_cast<size_t>(PyList_GET_SIZE(row));
        char* out = room(count * sizeof(double));
        for (size_t i = 0; i < count; ++i) {
            PyObject* item = PyList_GET_ITEM(row, static_cast<Py_ssize_t>(i));
            double x = 0.0;
            if (item == Py_None) {
                const size_t bit = first + i;
                mask_[bit / 8] = static_cast<uint8_t>(mask_[bit / 8] | (1u << (bit % 8)));
            } else {
                x = PyFloat_AS_DOUBLE(item);
            }
            std::memcpy(out + i * sizeof(double), &x, sizeof x);
        }
    }
    void mapping(py::handle obj, int depth) {
        tag('m');
        length(static_cast<size_t>(PyDict_GET_SIZE(obj.ptr())));
        // Pairs held while they are written: keying an opaque value runs code
        // of its own, which could change the mapping.
        py::list pairs = py::reinterpret_steal<py::list>(PyDict_Items(obj.ptr()));
        if (!pairs) throw py::error_already_set();
        for (py::handle pair : pairs) {
            value(PyTuple_GET_ITEM(pair.ptr(), 0), depth + 1);
            value(PyTuple_GET_ITEM(pair.ptr(), 1), depth + 1);
        }
    }
    void flush() {
        if (!used_) return;
        hasher_.attr("update")(
            py::memoryview::from_memory(buf_.get(), static_cast<Py_ssize_t>(used_)));
        used_ = 0;
    }

    static constexpr size_t kChunk = 1 << 16;
    State& s_;
    py::object hasher_;
    // Left uninitialised: only bytes just written are ever read.
    std::unique_ptr<char[]> buf_{new char[kChunk]};
    size_t size_ = kChunk;
    size_t used_ = 0;
    std::vector<uint8_t> mask_;
    py::list extras_;
    std::vector<py::object>* parts_;
};

// The keys of the records read in the current content scope of this thread,
// by object, each with the records read as its parts. Emptied when the
// outermost scope ends, so nothing of it outlives a call (nor holds an
// object beyond it).
struct ScopeEntry {
    py::object record, key;
    std::vector<py::object> parts;
};
struct ScopeState {
    int depth = 0;
    std::vector<ScopeEntry> memo;
};
thread_local ScopeState scope_state;

py::object record_key(State& s, py::handle obj) {
    ScopeState& scope = scope_state;
    if (scope.depth > 0)
        for (const ScopeEntry& entry : scope.memo)
            if (entry.record.ptr() == obj.ptr()) return entry.key;
    py::object key;
    std::vector<py::object> parts;
    if (record_class(s, reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())))->content) {
        Encoder enc(s, scope.depth > 0 ? &parts : nullptr);
        enc.record(obj, 0);
        py::tuple out = enc.finish();
        key = py::make_tuple(s.t_record, out[0], out[1]);
    } else {
        key = hashed_record_key(s, obj);
    }
    if (scope.depth > 0)
        scope.memo.push_back({py::reinterpret_borrow<py::object>(obj), key, std::move(parts)});
    return key;
}

// The key of a record's content where a content scope has read it already:
// its own key, or where it was read as a part of a record keyed in the
// scope, that record's key with the part's place among its parts (the
// record's content holds the part's); else read as hashkey reads it.
py::object part_key(State& s, py::handle obj) {
    for (const ScopeEntry& entry : scope_state.memo) {
        if (entry.record.ptr() == obj.ptr()) return entry.key;
        for (size_t i = 0; i < entry.parts.size(); ++i)
            if (entry.parts[i].ptr() == obj.ptr()) return py::make_tuple(s.t_part, entry.key, i);
    }
    return record_key(s, obj);
}

void enter_scope() { ++scope_state.depth; }

void leave_scope() {
    ScopeState& scope = scope_state;
    if (scope.depth == 0 || --scope.depth > 0) return;
    std::vector<ScopeEntry> done;
    done.swap(scope.memo);
}

// ---------------------------------------------------------------------------

py::object index_key(State& s, py::handle idx, int depth) {
    return py::make_tuple(s.t_index, type_name(idx), key_of(s, idx.attr("names"), depth + 1),
                          array_key(s, idx.attr("to_numpy")(), depth));
}

py::object key_of(State& s, py::handle obj, int depth) {
    if (depth > 200) raise(PyExc_RecursionError, "hashkey: arguments nested too deeply");
    PyObject* p = obj.ptr();
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
        PyUnicode_CheckExact(p) || PyBytes_CheckExact(p))
        return py::reinterpret_borrow<py::object>(obj);
    if (py::isinstance(obj, s.record)) return record_key(s, obj);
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
            items.append(
                py::make_tuple(key_of(s, pair[0], depth + 1), key_of(s, pair[1], depth + 1)));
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
    st->digest = py::module_::import("hashlib").attr("sha256");
    for (const char* name :
         {"__hash__", "model_dump_json", "model_dump", "json", "dict", "exclude"})
        st->inherited.emplace_back(py::str(name), st->record.attr(name));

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
    st->t_part = make("part");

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

    def(m, "record_key",
        "The key of a record's content, never equal to a key of other content: hashkey's "
        "key of the record, or within a content scope where the record was read already, "
        "also as a part of a record keyed there (a project's database), one from that "
        "reading: the key of that record with the part's place in it.",
        Sig().arg("record"), [st](const Args& a) -> py::object {
            py::handle obj = a.get("record");
            if (!py::isinstance(obj, st->record))
                type_error("record_key() takes a record, not " + type_name(obj));
            return part_key(*st, obj);
        });

    // The context of content_scope: entered, keys read each record object's
    // content once on this thread until the outermost scope is left.
    ClassBuilder sc(m, "_ContentScope", py::tuple());
    sc.bind(false);
    sc.method("__enter__", nullptr, Sig().arg("self"), [](const Args& a) -> py::object {
        enter_scope();
        return a[0];
    });
    sc.method("__exit__", nullptr, Sig().arg("self").varargs(), [](const Args&) -> py::object {
        leave_scope();
        return py::bool_(false);
    });
    py::object scope_cls = sc.build();
    def(m, "content_scope",
        "Within the returned context, hashkey reads the content of each record object once on "
        "this thread: later keys of the same object reuse that reading until the outermost "
        "scope ends, so content changed within the scope shows only in keys made after it.",
        Sig(), [scope_cls](const Args&) -> py::object { return scope_cls(); });
}

}  // namespace

PYBIND11_MODULE(hashkey, m) { build(m); }
