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
namespace detail {

// Runs `fn`, dropping any interpreter error it raises: for clean-up steps.
template <typename F>
void quietly(F&& fn) {
    try {
        fn();
    } catch (py::error_already_set&) {
    }
}

// A new file beside `target` (same folder, hidden name), opened for writing
// with the default permissions; null where none can be made.
inline py::object create_sibling(py::module_& os, const py::object& target, py::object& name) {
    py::object folder = os.attr("path").attr("dirname")(target);
    std::string base = py::str(os.attr("path").attr("basename")(target));
    long flags = 0;
    for (const char* flag : {"O_WRONLY", "O_CREAT", "O_EXCL", "O_CLOEXEC"})
        flags |= py::getattr(os, flag, py::int_(0)).cast<long>();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix = py::str(os.attr("urandom")(6).attr("hex")());
        name = os.attr("path").attr("join")(folder, py::str("." + base + "." + suffix + ".tmp"));
        try {
            return os.attr("open")(name, flags, 0666);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError)) continue;
            if (e.matches(PyExc_OSError)) return py::object();
            throw;
        }
    }
    return py::object();
}

// Whole-file write that cannot leave a truncated file: the data go to a new
// file in the target's folder, flushed and synced, which then replaces the
// target in one step. A failure at any point leaves the old file as it was and
// removes the new one. Targets that cannot be replaced that way (a descriptor,
// a device, a folder, a read-only file, a folder without room for a new file)
// are opened directly, so they fail or succeed as a plain open would.
inline void write_whole(py::handle path, py::handle data, bool text) {
    py::module_ os = py::module_::import("os");
    py::object encoding = text ? py::object(py::str("utf-8")) : py::object();
    auto direct = [&] {
        with_file(path, text ? "w" : "wb", encoding, [&](py::object& f) { return f.attr("write")(data); });
    };
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) &&
        !py::hasattr(path, "__fspath__"))
        return direct();
    py::object ospath = os.attr("path");
    // Through links: the link stays, the file it names is replaced.
    py::object target = ospath.attr("realpath")(os.attr("fsdecode")(os.attr("fspath")(path)));
    py::object mode = py::none(), uid, gid;
    if (ospath.attr("exists")(target).cast<bool>()) {
        py::object st = os.attr("stat")(target);
        py::module_ stat = py::module_::import("stat");
        bool regular = stat.attr("S_ISREG")(st.attr("st_mode")).cast<bool>();
        if (!regular || !os.attr("access")(target, os.attr("W_OK")).cast<bool>()) return direct();
        mode = stat.attr("S_IMODE")(st.attr("st_mode"));
        uid = st.attr("st_uid");
        gid = st.attr("st_gid");
    }
    py::object name;
    py::object fd = create_sibling(os, target, name);
    if (!fd) return direct();
    py::object f;
    try {
        if (!mode.is_none()) {
            os.attr("fchmod")(fd, mode);
            quietly([&] { os.attr("fchown")(fd, uid, gid); });
        }
        f = open_file(fd, text ? "w" : "wb", encoding);
        f.attr("write")(data);
        f.attr("flush")();
        os.attr("fsync")(f.attr("fileno")());
        f.attr("close")();
        os.attr("replace")(name, target);
    } catch (...) {
        // Once the file object has the descriptor, only it closes it: a
        // second close of a closed file does nothing, while closing the
        // number again could close a file another thread has opened since.
        if (f)
            quietly([&] { f.attr("close")(); });
        else
            quietly([&] { os.attr("close")(fd); });
        quietly([&] { os.attr("unlink")(name); });
        throw;
    }
    // The rename itself reaches the disk with the folder.
    quietly([&] {
        py::object dir = os.attr("open")(ospath.attr("dirname")(target), os.attr("O_RDONLY"));
        quietly([&] { os.attr("fsync")(dir); });
        os.attr("close")(dir);
    });
}

}  // namespace detail

inline void write_text(py::handle path, py::handle text) { detail::write_whole(path, text, true); }
inline void write_bytes(py::handle path, py::handle data) { detail::write_whole(path, data, false); }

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
