// Locks and bounded caches shared by threads. The lock is the interpreter's
// threading.RLock: waiting for it releases the GIL, and code run while it is
// held (a finalizer, say) may take it again on the same thread.
#pragma once

#include "args.hpp"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vqkrt {

inline py::object new_rlock() { return py::module_::import("threading").attr("RLock")(); }

// Holds a threading lock for the life of the scope.
class Locked {
public:
    explicit Locked(py::handle lock) : lock_(lock) { lock_.attr("acquire")(); }
    ~Locked() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set&) {
        }
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    py::handle lock_;
};

// The bytes an object holds, counted through what it holds: containers,
// records (pydantic models), numpy arrays (their data and their base) and
// pandas tables by their deep memory use. Any other object counts by its own
// size only: classes, functions, modules and the distribution objects of
// scipy are shared, not held. Objects met twice count once, except floats,
// which count at every reference (a bound from above); a long list whose
// items at 8 places spread over it are floats counts as a list of floats.
// Containers and records count by their layout, as sys.getsizeof would give
// it near enough; texts, numbers, arrays and tables as they report it.
class ByteCounter {
public:
    ByteCounter() {
        py::module_ sys = py::module_::import("sys");
        getsizeof_ = sys.attr("getsizeof");
        py::dict modules = sys.attr("modules");
        auto type_of = [&](const char* module, const char* name) -> py::object {
            if (!modules.contains(module)) return py::object();
            py::object m = modules[module];
            return py::hasattr(m, name) ? m.attr(name) : py::object();
        };
        ndarray_ = type_of("numpy", "ndarray");
        model_ = type_of("pydantic", "BaseModel");
        frame_ = type_of("pandas", "DataFrame");
        series_ = type_of("pandas", "Series");
        index_ = type_of("pandas", "Index");
    }

    size_t of(py::handle obj) { return count(obj.ptr(), 0); }

private:
    static constexpr int kMaxDepth = 64;
    static constexpr Py_ssize_t kSampled = 8;

    // A long list of floats (a grid, a data column) counts by its length
    // when items spread over it are all floats: reading every float of a
    // result just made costs more than the rest of its count.
    static bool floats_sampled(PyObject** items, Py_ssize_t len) {
        for (Py_ssize_t k = 0; k < kSampled; ++k)
            if (!PyFloat_CheckExact(items[k * (len - 1) / (kSampled - 1)])) return false;
        return true;
    }
    // The object's own block: its type's layout, item slots and GC header.
    static size_t layout(PyObject* o) {
        PyTypeObject* t = Py_TYPE(o);
        size_t n = size_t(t->tp_basicsize);
        if (t->tp_itemsize) n += size_t(t->tp_itemsize) * size_t(std::abs(Py_SIZE(o)));
        if (PyList_Check(o))
            n += sizeof(PyObject*) * size_t(reinterpret_cast<PyListObject*>(o)->allocated);
        // A dict's table: a slot and an entry of three words per item, a third spare.
        if (PyDict_Check(o))
            n += size_t(PyDict_GET_SIZE(o) + 1) * 3 / 2 * (1 + 3 * sizeof(PyObject*));
        if (PyObject_IS_GC(o)) n += 2 * sizeof(PyObject*);
        return n;
    }
    size_t reported(PyObject* o) {
        PyObject* r = PyObject_CallOneArg(getsizeof_.ptr(), o);
        if (!r) throw py::error_already_set();
        size_t n = PyLong_AsSize_t(r);
        Py_DECREF(r);
        if (n == size_t(-1) && PyErr_Occurred()) throw py::error_already_set();
        return n;
    }
    // By the type's bases alone (no __instancecheck__ of a metaclass).
    static bool is(PyObject* o, const py::object& type) {
        return type && PyType_Check(type.ptr()) &&
               PyType_IsSubtype(Py_TYPE(o), reinterpret_cast<PyTypeObject*>(type.ptr()));
    }
    size_t attr(PyObject* o, const py::str& name, int depth) {
        PyObject* v = PyObject_GetAttr(o, name.ptr());
        if (!v) {
            PyErr_Clear();
            return 0;
        }
        size_t n = count(v, depth);
        Py_DECREF(v);
        return n;
    }

    size_t count(PyObject* o, int depth) {
        if (o == Py_None || o == Py_True || o == Py_False) return 0;
        if (PyFloat_CheckExact(o)) return sizeof(PyFloatObject);
        if (!seen_.insert(o).second) return 0;
        if (PyUnicode_Check(o) || PyBytes_Check(o) || PyLong_Check(o)) return reported(o);
        if (depth > kMaxDepth) return layout(o);
        size_t n = layout(o);
        if (PyList_Check(o) || PyTuple_Check(o)) {
            Py_ssize_t len = PyList_Check(o) ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
            PyObject** items = PyList_Check(o) ? reinterpret_cast<PyListObject*>(o)->ob_item
                                               : reinterpret_cast<PyTupleObject*>(o)->ob_item;
            if (len > kSampled && floats_sampled(items, len))
                return n + sizeof(PyFloatObject) * size_t(len);
            for (Py_ssize_t i = 0; i < len; ++i)
                n += PyFloat_CheckExact(items[i]) ? sizeof(PyFloatObject)
                                                  : count(items[i], depth + 1);
            return n;
        }
        if (PyDict_Check(o)) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(o, &pos, &k, &v)) n += count(k, depth + 1) + count(v, depth + 1);
            return n;
        }
        if (PyAnySet_Check(o)) {
            py::object items = py::reinterpret_steal<py::object>(PySequence_List(o));
            if (!items) throw py::error_already_set();
            return n + count(items.ptr(), depth + 1) - layout(items.ptr());
        }
        if (is(o, ndarray_)) {
            // Its own data are in its reported size; a view holds its base.
            n = reported(o);
            if (std::string(py::str(py::handle(o).attr("dtype").attr("kind"))) == "O")
                n += count(py::handle(o).attr("tolist")().ptr(), depth + 1);
            return n + attr(o, base_, depth + 1);
        }
        if (is(o, model_))
            return n + attr(o, dict_, depth + 1) + attr(o, extra_, depth + 1) +
                   attr(o, private_, depth + 1);
        if (is(o, frame_) || is(o, series_) || is(o, index_)) {
            py::object usage = py::handle(o).attr("memory_usage")(py::arg("deep") = true);
            if (py::hasattr(usage, "sum")) usage = usage.attr("sum")();
            return std::max(n, size_t(py::int_(usage).cast<size_t>()));
        }
        return n;
    }

    py::object getsizeof_, ndarray_, model_, frame_, series_, index_;
    py::str dict_{"__dict__"}, extra_{"__pydantic_extra__"}, private_{"__pydantic_private__"},
        base_{"base"};
    std::unordered_set<PyObject*> seen_;
};

// Result caches (cachetools LRU maps) whose entries share one bound on the
// bytes their keys and values hold, read from `bound()` at every store: past
// it, the entries used least recently, in any of the caches, are dropped
// first, and a value that alone exceeds it is not stored. Each cache keeps
// its own bound on the number of entries. Lookups and stores of every cache
// of the group go through one lock (a cachetools LRU map reorders itself on
// every read); a miss computes outside it, and when two threads miss on one
// key both get the value stored first. Entries that reach a cache by other
// ways (a store from the console) are counted at their first hit, or as the
// least recently used ones once the cache's length tells of them; every
// cache is checked through before entries are dropped.
class CacheGroup {
public:
    explicit CacheGroup(std::function<py::object()> bound)
        : bound_(std::move(bound)),
          lock_(new_rlock()),
          weakref_(py::module_::import("weakref").attr("ref")),
          contains_(py::module_::import("cachetools").attr("Cache").attr("__contains__")),
          peek_(py::module_::import("cachetools").attr("Cache").attr("__getitem__")) {}

    // The value stored under `key`, or a null object on a miss.
    py::object lookup(py::handle cache, py::handle key) {
        Locked guard(lock_);
        PyObject* hit = PyObject_GetItem(cache.ptr(), key.ptr());
        if (!hit) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            return py::object();
        }
        py::object value = py::reinterpret_steal<py::object>(hit);
        Member& m = member(cache);
        Entry* e = m.find(key);
        if (e && e->value == value.ptr())
            e->stamp = ++clock_;
        else  // stored by other ways: counted now
            m.put(key, entry_bytes(key, value), ++clock_, value);
        return value;
    }

    // Stores `value` under `key` unless a concurrent call stored first, and
    // returns what the cache holds (or `value` where it does not fit).
    py::object store(py::handle cache, py::handle key, py::handle value) {
        double bytes = entry_bytes(key, value);
        double bound = to_double(bound_());
        Locked guard(lock_);
        if (py::object stored = peek(cache, key)) return stored;
        if (bytes > bound) return py::reinterpret_borrow<py::object>(value);
        if (PyObject_SetItem(cache.ptr(), key.ptr(), value.ptr()) < 0) {
            // A cache that holds no entry at all refuses it ("value too large").
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            return py::reinterpret_borrow<py::object>(value);
        }
        Member& m = member(cache);
        m.put(key, bytes, ++clock_, value);
        const unsigned long long newest = clock_;
        double total = reconcile(false);
        if (total > bound) total = reconcile(true);
        while (total > bound) {
            // The least recently used entry of the group, never the new one.
            Member* oldest = nullptr;
            uint64_t oldest_id = 0;
            for (Member& other : members_)
                for (auto& item : other.entries) {
                    if (item.second.stamp == newest) continue;
                    if (!oldest || item.second.stamp < oldest->entries[oldest_id].stamp)
                        oldest = &other, oldest_id = item.first;
                }
            if (!oldest) break;
            py::object c = oldest->ref();
            py::object k = oldest->entries[oldest_id].key;
            total -= oldest->entries[oldest_id].bytes;
            oldest->erase(oldest_id);
            if (!c.is_none() && PyObject_DelItem(c.ptr(), k.ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
            }
        }
        return py::reinterpret_borrow<py::object>(value);
    }

    // The value stored under `key`, else the value of `compute()`, stored as
    // `store` stores it.
    template <class Compute>
    py::object get(py::handle cache, py::handle key, Compute compute) {
        if (py::object hit = lookup(cache, key)) return hit;
        return store(cache, key, compute());
    }

private:
    // A stored entry: its bytes, its last use and the value it was counted for.
    struct Entry {
        double bytes;
        unsigned long long stamp;
        PyObject* value;  // identity only: the cache holds it
        py::object key;
    };
    struct Member {
        py::object ref;  // weak reference to the cache
        py::dict ids;    // key -> the number of its entry
        std::unordered_map<uint64_t, Entry> entries;
        uint64_t next = 0;

        Entry* find(py::handle key) {
            PyObject* id = PyDict_GetItemWithError(ids.ptr(), key.ptr());
            if (!id) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return nullptr;
            }
            return &entries[PyLong_AsUnsignedLongLong(id)];
        }
        void put(py::handle key, double bytes, unsigned long long stamp, py::handle value) {
            if (Entry* e = find(key)) {
                *e = Entry{bytes, stamp, value.ptr(), py::reinterpret_borrow<py::object>(key)};
                return;
            }
            ids[key] = py::int_(next);
            entries[next++] =
                Entry{bytes, stamp, value.ptr(), py::reinterpret_borrow<py::object>(key)};
        }
        void erase(uint64_t id) {
            auto it = entries.find(id);
            if (it == entries.end()) return;
            if (PyDict_DelItem(ids.ptr(), it->second.key.ptr()) < 0) PyErr_Clear();
            entries.erase(it);
        }
    };

    size_t bytes_of(py::handle obj) {
        ByteCounter counter;
        return counter.of(obj);
    }
    // An entry's bytes: its key's and its value's, each counted on its own.
    double entry_bytes(py::handle key, py::handle value) {
        return double(bytes_of(key) + bytes_of(value));
    }

    Member& member(py::handle cache) {
        for (Member& m : members_)
            if (m.ref().is(cache)) return m;
        members_.push_back(Member{weakref_(cache), py::dict(), {}, 0});
        return members_.back();
    }

    bool contains(py::handle cache, py::handle key) { return py::bool_(contains_(cache, key)); }

    // The map's own dictionary where it has the one of cachetools' Cache.
    static py::object data_of(py::handle cache) {
        PyObject* data = PyObject_GetAttrString(cache.ptr(), "_Cache__data");
        if (data && PyDict_CheckExact(data)) return py::reinterpret_steal<py::object>(data);
        Py_XDECREF(data);
        PyErr_Clear();
        return py::object();
    }
    // The stored value (a null object for none) without making it the most
    // recently used: from the map's dictionary `data` (or data_of), else
    // through Cache's methods.
    py::object peek(py::handle cache, py::handle key, py::handle data = py::handle()) {
        py::object own = data ? py::reinterpret_borrow<py::object>(data) : data_of(cache);
        if (own) {
            PyObject* v = PyDict_GetItemWithError(own.ptr(), key.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(v);
        }
        if (!contains(cache, key)) return py::object();
        return peek_(cache, key);
    }

    // Brings the books in line with their caches (entries a cache dropped by
    // its count bound, replaced or cleared; entries stored by other ways):
    // every cache when `all`, else those whose length differs from their
    // book's. Returns the bytes of all entries.
    double reconcile(bool all) {
        double total = 0;
        for (auto it = members_.begin(); it != members_.end();) {
            py::object cache = it->ref();
            if (cache.is_none()) {
                it = members_.erase(it);
                continue;
            }
            auto& entries = it->entries;
            if (all || size_t(py::len(cache)) != entries.size()) {
                py::object data = data_of(cache);
                std::vector<uint64_t> gone;
                for (auto& e : entries) {
                    py::object stored = peek(cache, e.second.key, data);
                    if (!stored) {
                        gone.push_back(e.first);
                    } else if (stored.ptr() != e.second.value) {  // replaced: its last use stays
                        e.second.bytes = entry_bytes(e.second.key, stored);
                        e.second.value = stored.ptr();
                    }
                }
                for (uint64_t id : gone) it->erase(id);
                if (size_t(py::len(cache)) != entries.size())
                    for (py::handle k : py::list(cache)) {
                        py::object v = peek(cache, k, data);
                        if (v && !it->find(k)) it->put(k, entry_bytes(k, v), 0, v);
                    }
            }
            for (auto& e : entries) total += e.second.bytes;
            ++it;
        }
        return total;
    }

    std::function<py::object()> bound_;
    py::object lock_, weakref_, contains_, peek_;
    unsigned long long clock_ = 0;
    std::list<Member> members_;
};

// Values computed from their key's content, at most `capacity` of them, the
// least recently used dropped first. The lock covers lookups and stores only:
// a miss computes outside it, a failure stores nothing, and when two threads
// miss on one key both get the value stored first.
class ContentCache {
public:
    explicit ContentCache(size_t capacity) : capacity_(capacity), lock_(new_rlock()) {}

    template <class Compute>
    py::object get(py::handle key, Compute compute) {
        {
            Locked guard(lock_);
            if (py::object hit = take(key)) {
                entries_[key] = hit;  // now the most recently used
                return hit;
            }
        }
        py::object value = compute();
        Locked guard(lock_);
        if (py::object stored = take(key)) value = stored;
        while (py::len(entries_) >= capacity_) {
            Py_ssize_t pos = 0;
            PyObject *first, *unused;
            if (!PyDict_Next(entries_.ptr(), &pos, &first, &unused)) break;
            py::object oldest = py::reinterpret_borrow<py::object>(first);
            if (PyDict_DelItem(entries_.ptr(), oldest.ptr()) < 0) throw py::error_already_set();
        }
        entries_[key] = value;
        return value;
    }

    // The value stored under `key` (now the most recently used), or a null
    // object.
    py::object find(py::handle key) {
        Locked guard(lock_);
        py::object hit = take(key);
        if (hit) entries_[key] = hit;
        return hit;
    }

private:
    // Removes and returns the entry under `key`, or a null object.
    py::object take(py::handle key) {
        PyObject* found = PyDict_GetItemWithError(entries_.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        py::object value = py::reinterpret_borrow<py::object>(found);
        if (PyDict_DelItem(entries_.ptr(), key.ptr()) < 0) throw py::error_already_set();
        return value;
    }

    size_t capacity_;
    py::object lock_;
    py::dict entries_;
};

}  // namespace vqkrt
