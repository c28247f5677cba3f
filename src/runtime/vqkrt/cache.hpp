// Locks and bounded caches shared by threads. The lock is the interpreter's
// threading.RLock: waiting for it releases the GIL, and code run while it is
// held (a finalizer, say) may take it again on the same thread.
#pragma once

#include "args.hpp"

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
