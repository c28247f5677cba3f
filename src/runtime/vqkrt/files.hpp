// File helpers: open, read or write whole, close (also on failure), through the
// interpreter's own open so its errors reach the caller unchanged.
#pragma once

#include "args.hpp"

namespace vqkrt {

namespace detail {
// A null `encoding` opens the file in binary mode.
inline py::object open_file(py::handle path, const char* mode, py::handle encoding) {
    py::object open = py::module_::import("builtins").attr("open");
    if (encoding) return open(path, mode, py::arg("encoding") = encoding);
    return open(path, mode);
}

template <typename F>
py::object with_file(py::handle path, const char* mode, py::handle encoding, F&& body) {
    py::object f = open_file(path, mode, encoding);
    py::object result;
    try {
        result = body(f);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    f.attr("close")();
    return result;
}
}  // namespace detail

inline py::object read_text(py::handle path, py::handle encoding) {
    return detail::with_file(path, "r", encoding, [](py::object& f) { return f.attr("read")(); });
}
inline py::object read_text(py::handle path) { return read_text(path, py::str("utf-8")); }
inline py::object read_bytes(py::handle path) {
    return detail::with_file(path, "rb", py::handle(), [](py::object& f) { return f.attr("read")(); });
}
inline void write_text(py::handle path, py::handle text) {
    detail::with_file(path, "w", py::str("utf-8"), [&](py::object& f) { return f.attr("write")(text); });
}
inline void write_bytes(py::handle path, py::handle data) {
    detail::with_file(path, "wb", py::handle(), [&](py::object& f) { return f.attr("write")(data); });
}

// The name the interpreter gives a callable in its call errors: "mod.Qual()".
inline std::string function_str(py::handle fn) {
    py::object qual = py::getattr(fn, "__qualname__", py::none());
    if (qual.is_none()) return std::string(py::str(fn));
    py::object mod = py::getattr(fn, "__module__", py::none());
    if (py::isinstance<py::str>(mod) && std::string(py::str(mod)) != "builtins")
        return std::string(py::str(mod)) + "." + std::string(py::str(qual)) + "()";
    return std::string(py::str(qual)) + "()";
}

// fn(*args, **first, **rest) with the interpreter's text for a key given twice.
inline py::object call_merged(py::handle fn, py::tuple args, py::dict first, py::dict rest) {
    std::string name = function_str(fn);
    name.resize(name.size() - 2);
    py::dict kw = merge_keywords(name, std::move(first), std::move(rest));
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace vqkrt
