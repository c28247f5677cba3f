// Result caches that threads share: least-recently-used maps, which reorder
// themselves on every read, so each lookup and store holds the cache's lock.
#pragma once

#include "args.hpp"

namespace vqkrt {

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

// The value stored under `key`, or a null object on a miss.
inline py::object cache_lookup(py::handle cache, py::handle key, py::handle lock) {
    Locked guard(lock);
    PyObject* hit = PyObject_GetItem(cache.ptr(), key.ptr());
    if (hit) return py::reinterpret_steal<py::object>(hit);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// Stores `value` under `key` unless a concurrent call stored first, and
// returns what the cache holds, so that callers share one object.
inline py::object cache_store(py::handle cache, py::handle key, py::handle value, py::handle lock) {
    Locked guard(lock);
    return cache.attr("setdefault")(key, value);
}

}  // namespace vqkrt
