// File helpers: open, read or write whole, close (also on failure), through the
// interpreter's own open so its errors reach the caller unchanged.
#pragma once

#include "args.hpp"

#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <string>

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
    return detail::with_file(path, "rb", py::handle(),
                             [](py::object& f) { return f.attr("read")(); });
}
// Runs `fn`, dropping any Exception it raises: for clean-up steps. An
// interrupt (KeyboardInterrupt) or a stop (SystemExit) goes on.
template <typename F>
void quietly(F&& fn) {
    try {
        fn();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The `os.O_*` flags named, or-ed; a flag the platform lacks counts as 0.
inline long os_flags(py::handle os, std::initializer_list<const char*> names) {
    long flags = 0;
    for (const char* flag : names) flags |= py::getattr(os, flag, py::int_(0)).cast<long>();
    return flags;
}

// Whether two stat results are of one file.
inline bool same_file(py::handle a, py::handle b) {
    return a.attr("st_ino").equal(b.attr("st_ino")) && a.attr("st_dev").equal(b.attr("st_dev"));
}

namespace detail {

// The hidden names of the new files beside `target`: "." + name + "." + 12 hex
// digits + ".tmp".
inline std::string sibling_prefix(const std::string& base) { return "." + base + "."; }
inline bool is_sibling_name(const std::string& entry, const std::string& base) {
    const std::string prefix = sibling_prefix(base), suffix = ".tmp";
    if (entry.size() != prefix.size() + 12 + suffix.size() ||
        entry.compare(0, prefix.size(), prefix) ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix))
        return false;
    for (size_t i = prefix.size(); i < prefix.size() + 12; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(entry[i]))) return false;
    return true;
}

// The module that locks files, or None where the platform has none.
inline py::object lock_module() {
    try {
        return py::module_::import("fcntl");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return py::none();
}

// A new file beside `target` (same folder, hidden name), created for writing
// with owner-only permissions (no link followed) and locked for as long as a
// descriptor of it is open: a save that is killed leaves its file unlocked,
// and only such files are removed by later saves. Null where none can be
// made, with the error in `error`.
inline py::object create_sibling(py::module_& os, const py::object& target, py::object& name,
                                 py::object& error) {
    py::object folder = os.attr("path").attr("dirname")(target);
    std::string base = py::str(os.attr("path").attr("basename")(target));
    py::object fcntl = lock_module();
    long flags = os_flags(os, {"O_WRONLY", "O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_CLOEXEC"});
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix = py::str(os.attr("urandom")(6).attr("hex")());
        name =
            os.attr("path").attr("join")(folder, py::str(sibling_prefix(base) + suffix + ".tmp"));
        py::object fd;
        try {
            fd = os.attr("open")(name, flags, 0600);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError)) continue;
            if (!e.matches(PyExc_OSError)) throw;
            error = e.value();
            return py::object();
        }
        if (fcntl.is_none()) return fd;
        try {
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));
            // Still the file under that name: a save cleaning up may have taken
            // it for a stale one between its creation and the lock.
            if (same_file(os.attr("fstat")(fd), os.attr("stat")(name))) return fd;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) {  // an interrupt: the file is still this call's
                quietly([&] { os.attr("unlink")(name); });
                quietly([&] { os.attr("close")(fd); });
                throw;
            }
        }
        quietly([&] { os.attr("close")(fd); });
    }
    return py::object();
}

// Removes the new files a killed save of `target` left beside it: regular
// files that no save holds locked. Other files of such a name (a FIFO, whose
// opening would wait for a writer) stay.
inline void remove_stale_siblings(py::module_& os, const py::object& target) {
    py::object fcntl = lock_module();
    if (fcntl.is_none()) return;
    py::object folder = os.attr("path").attr("dirname")(target);
    std::string base = py::str(os.attr("path").attr("basename")(target));
    py::object regular = py::module_::import("stat").attr("S_ISREG");
    long flags = os_flags(os, {"O_RDONLY", "O_CLOEXEC", "O_NOFOLLOW", "O_NONBLOCK"});
    py::object lock = fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB");
    for (py::handle entry : os.attr("listdir")(folder)) {
        if (!PyUnicode_Check(entry.ptr()) || !is_sibling_name(py::str(entry), base)) continue;
        py::object name = os.attr("path").attr("join")(folder, entry);
        quietly([&] {
            if (!regular(os.attr("lstat")(name).attr("st_mode")).cast<bool>()) return;
            py::object fd = os.attr("open")(name, flags);
            try {
                py::object st = os.attr("fstat")(fd);
                quietly([&] {
                    if (!regular(st.attr("st_mode")).cast<bool>()) return;
                    fcntl.attr("flock")(fd, lock);  // fails while its save runs
                    if (same_file(st, os.attr("lstat")(name))) os.attr("unlink")(name);
                });
            } catch (...) {
                quietly([&] { os.attr("close")(fd); });
                throw;
            }
            os.attr("close")(fd);
        });
    }
}

// The permissions a new file gets: 0666 less the process's umask. Linux shows
// the umask in the process's status; elsewhere it is read by setting it, to a
// value under which a file created meanwhile stays private.
inline py::object default_mode(py::module_& os) {
    long umask = -1;
    quietly([&] {
        std::string status = py::str(read_text(py::str("/proc/self/status")));
        size_t at = status.find("\nUmask:");
        if (at == std::string::npos) return;
        const char* digits = status.c_str() + at + 7;
        char* end = nullptr;
        long value = std::strtol(digits, &end, 8);
        if (end != digits) umask = value;
    });
    if (umask < 0) {
        py::object old = os.attr("umask")(0077);
        os.attr("umask")(old);
        umask = old.cast<long>();
    }
    return py::int_(0666 & ~umask);
}

// Gives the new file `fd` the owner and group of the file it replaces, then
// its permissions (the owner first, so that no other group has the target's
// group bits meanwhile); whether the new file has them all. A saver can give
// a file only its own user and one of its groups, and a file system without
// permissions (vfat) may refuse to change them.
inline bool give_owner_and_mode(py::module_& os, py::handle fd, const py::object& uid,
                                const py::object& gid, const py::object& mode) {
    quietly([&] { os.attr("fchown")(fd, uid, gid); });
    py::object st = os.attr("fstat")(fd);
    if (!uid.equal(py::object(st.attr("st_uid"))) || !gid.equal(py::object(st.attr("st_gid"))))
        return false;
    quietly([&] { os.attr("fchmod")(fd, mode); });
    py::object imode = py::module_::import("stat").attr("S_IMODE");
    return imode(os.attr("fstat")(fd).attr("st_mode")).equal(mode);
}

// Whole-file write that cannot leave a truncated file: the data go to a new
// file in the target's folder, flushed and synced, which then replaces the
// target in one step. A failure at any point leaves the old file as it was and
// removes the new one. Where no new file can be made beside an existing file
// (a read-only folder, no room for a file), the save is refused with the
// reason and the file stays as it was. Targets that cannot be replaced that
// way, but lose nothing to a direct write, are opened directly: a descriptor,
// a device, a folder, a read-only file (whose opening fails), or a new file,
// which is created exclusively and removed again if the write fails. A file
// whose owner, group or permissions a new file cannot be given (another
// user's file in a shared folder) is written in place, as a plain open
// would, so that it stays theirs.
inline void write_whole(py::handle path, py::handle data, bool text) {
    py::module_ os = py::module_::import("os");
    py::object encoding = text ? py::object(py::str("utf-8")) : py::object();
    auto direct = [&](py::handle where, bool create) {
        const char* mode = create ? (text ? "x" : "xb") : (text ? "w" : "wb");
        try {
            with_file(where, mode, encoding, [&](py::object& f) { return f.attr("write")(data); });
        } catch (py::error_already_set& e) {
            // The file this call created, left unfinished.
            if (create && !e.matches(PyExc_FileExistsError))
                quietly([&] { os.attr("unlink")(where); });
            throw;
        }
    };
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) &&
        !py::hasattr(path, "__fspath__"))
        return direct(path, false);
    py::object ospath = os.attr("path");
    // Through links: the link stays, the file it names is replaced.
    py::object target = ospath.attr("realpath")(os.attr("fsdecode")(os.attr("fspath")(path)));
    py::object mode, uid, gid;
    const bool exists = ospath.attr("exists")(target).cast<bool>();
    if (exists) {
        py::object st = os.attr("stat")(target);
        py::module_ stat = py::module_::import("stat");
        bool regular = stat.attr("S_ISREG")(st.attr("st_mode")).cast<bool>();
        if (!regular || !os.attr("access")(target, os.attr("W_OK")).cast<bool>())
            return direct(path, false);
        mode = stat.attr("S_IMODE")(st.attr("st_mode"));
        uid = st.attr("st_uid");
        gid = st.attr("st_gid");
    }
    // The files of killed saves go first: on a full disk they hold the room.
    quietly([&] { remove_stale_siblings(os, target); });
    py::object name, error;
    py::object fd = create_sibling(os, target, name, error);
    if (!fd) {
        if (!exists) return direct(target, true);
        py::object reason = error ? py::object(error.attr("strerror")) : py::object(py::none());
        std::string why =
            reason.is_none() ? std::string("no free name") : std::string(py::str(reason));
        py::str text("cannot write a temporary file beside " + std::string(py::repr(target)) +
                     " (" + why + "); the project was not changed");
        py::object oserror = py::module_::import("builtins").attr("OSError");
        // With the errno, the error is of its kind (PermissionError, ...).
        py::object exc = error && !error.attr("errno").is_none()
                             ? oserror(error.attr("errno"), text)
                             : oserror(text);
        if (error) {
            exc.attr("__cause__") = error;
            exc.attr("__suppress_context__") = true;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }
    // A second descriptor keeps the lock from the close of the file to the
    // replacement.
    py::object hold, f;
    auto discard = [&] {
        // Once the file object has the descriptor, only it closes it: a
        // second close of a closed file does nothing, while closing the
        // number again could close a file another thread has opened since.
        if (f)
            quietly([&] { f.attr("close")(); });
        else
            quietly([&] { os.attr("close")(fd); });
        quietly([&] { os.attr("unlink")(name); });
        if (hold) quietly([&] { os.attr("close")(hold); });
    };
    bool replace = true;
    try {
        hold = os.attr("dup")(fd);
        // The target's owner and permissions before any content; a new file's
        // default permissions where the file system takes them (else it stays
        // owner-only).
        if (exists)
            replace = give_owner_and_mode(os, fd, uid, gid, mode);
        else
            quietly([&] { os.attr("fchmod")(fd, default_mode(os)); });
        if (replace) {
            f = open_file(fd, text ? "w" : "wb", encoding);
            f.attr("write")(data);
            f.attr("flush")();
            os.attr("fsync")(f.attr("fileno")());
            f.attr("close")();
            os.attr("replace")(name, target);
        }
    } catch (...) {
        discard();
        throw;
    }
    if (!replace) {
        discard();
        return direct(path, false);
    }
    quietly([&] { os.attr("close")(hold); });
    // The rename itself reaches the disk with the folder.
    quietly([&] {
        py::object dir = os.attr("open")(ospath.attr("dirname")(target), os.attr("O_RDONLY"));
        quietly([&] { os.attr("fsync")(dir); });
        os.attr("close")(dir);
    });
    quietly([&] { remove_stale_siblings(os, target); });
}

}  // namespace detail

inline void write_text(py::handle path, py::handle text) { detail::write_whole(path, text, true); }
inline void write_bytes(py::handle path, py::handle data) {
    detail::write_whole(path, data, false);
}

}  // namespace vqkrt
