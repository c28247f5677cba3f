// vqk.models.model: the application model, the project object with its
// predictors, and the loading of a project file.
#include <vqkrt/runtime.hpp>

#include <string>

namespace py = pybind11;
using namespace vqkrt;

namespace {

struct State {
    py::module_ m;
};

// The project readers by file suffix (lower case). Pickled and encrypted forms
// run or need more than text parsing, so files are never opened in them.
const char* reader_for(py::handle suffix) {
    static const std::pair<const char*, const char*> readers[] = {
        {".json", "fromJson"}, {".yaml", "fromYaml"}, {".yml", "fromYaml"}, {".toml", "fromToml"}};
    for (const auto& r : readers)
        if (suffix.equal(py::str(r.first))) return r.second;
    return nullptr;
}

// The text of the project file `name`, read only where it is a regular file:
// a named pipe would block the opening, a device such as /dev/zero would
// never end. The file is opened without waiting and checked before a byte is
// read.
py::object read_project(const State& s, py::handle name) {
    py::object os = global(s.m, "os");
    long flags = os_flags(os, {"O_RDONLY", "O_NONBLOCK", "O_CLOEXEC"});
    py::object fd = os.attr("open")(name, flags);
    try {
        py::object mode = os.attr("fstat")(fd).attr("st_mode");
        py::object stat = global(s.m, "stat");
        if (stat.attr("S_ISDIR")(mode).cast<bool>()) {  // as opening it for reading says
            py::object eisdir = py::module_::import("errno").attr("EISDIR");
            py::object error = py::module_::import("builtins")
                                   .attr("OSError")(eisdir, os.attr("strerror")(eisdir), name);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            throw py::error_already_set();
        }
        if (!stat.attr("S_ISREG")(mode).cast<bool>()) {
            const char* kind = stat.attr("S_ISFIFO")(mode).cast<bool>()   ? "a named pipe"
                               : stat.attr("S_ISCHR")(mode).cast<bool>()  ? "a character device"
                               : stat.attr("S_ISBLK")(mode).cast<bool>()  ? "a block device"
                               : stat.attr("S_ISSOCK")(mode).cast<bool>() ? "a socket"
                                                                          : "no regular file";
            raise(PyExc_OSError, std::string("not a regular file (") + kind + ")");
        }
        os.attr("set_blocking")(fd, true);
    } catch (...) {
        quietly([&] { os.attr("close")(fd); });
        throw;
    }
    return read_text(fd);  // the file object it opens owns the descriptor
}

// `text` on one line: runs of white space, line breaks included, as one space.
std::string one_line(py::handle text) { return joined(py::str(text).attr("split")(), " "); }

// What went wrong in one line: the first problems of a validation error by
// their place in the project, a YAML error by its line and column.
std::string problem(const State& s, py::error_already_set& e) {
    py::object value = e.value();
    if (e.matches(global(s.m, "ValidationError"))) {
        py::list errors = value.attr("errors")();
        std::string out;
        size_t shown = 0;
        for (py::handle err : errors) {
            if (shown == 3) break;
            if (shown++) out += "; ";
            out += joined(err["loc"], ".") + ": " + one_line(err["msg"]);
        }
        size_t more = py::len(errors) - shown;
        if (more) out += " (and " + std::to_string(more) + " more)";
        return out;
    }
    if (e.matches(global(s.m, "yaml").attr("MarkedYAMLError"))) {
        py::object mark = value.attr("problem_mark");
        std::string out = one_line(py::getattr(value, "problem", py::str("")));
        if (!mark.is_none())
            out += " (line " + std::to_string(mark.attr("line").cast<long>() + 1) + ", column " +
                   std::to_string(mark.attr("column").cast<long>() + 1) + ")";
        return out;
    }
    if (e.matches(PyExc_TypeError)) return "the file holds no mapping of project fields";
    return one_line(value);
}

// Raises `kind(text)` with the caught error as its cause.
[[noreturn]] void raise_from(py::handle kind, const std::string& text,
                             py::error_already_set& cause) {
    py::raise_from(cause, kind.ptr(), text.c_str());
    throw py::error_already_set();
}

py::object load(const State& s, py::handle cls, py::handle path) {
    // A text, with the bytes of a name that are no UTF-8 kept as the
    // interpreter keeps them: the file is opened by its own name.
    py::object name = global(s.m, "os").attr("fsdecode")(path);
    std::string shown = py::str(py::repr(name));
    py::object suffix = global(s.m, "Path")(name).attr("suffix").attr("lower")();
    const char* reader = reader_for(suffix);
    if (!reader)
        value_error("Cannot open project " + shown + ": unknown file type " +
                    (py::len(suffix) ? std::string(py::str(py::repr(suffix)))
                                     : std::string("(no suffix)")) +
                    "; expected .json, .yaml, .yml or .toml");
    py::object project;
    try {
        py::object text = read_project(s, name);
        project = global(s.m, "VQKIO").attr(reader)(py::arg("string") = text);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) {
            py::object reason = e.value().attr("strerror");
            raise_from(py::type::handle_of(e.value()),
                       "Cannot open project " + shown + ": " +
                           (reason.is_none() ? one_line(e.value()) : std::string(py::str(reason))),
                       e);
        }
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) ||
            e.matches(global(s.m, "yaml").attr("YAMLError")) || e.matches(PyExc_RecursionError))
            raise_from(py::handle(PyExc_ValueError),
                       "Invalid project " + shown + ": " + problem(s, e), e);
        throw;
    }
    return cls(project);
}

void build(py::module_& m) {
    m.attr("os") = py::module_::import("os");
    m.attr("stat") = py::module_::import("stat");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("yaml") = py::module_::import("yaml");
    m.attr("ValidationError") = py::module_::import("pydantic").attr("ValidationError");
    m.attr("VQKIO") = py::module_::import("vqk.io").attr("VQKIO");
    m.attr("ANN") = py::module_::import("vqk.models.ann").attr("ANN");
    m.attr("Jointdist") = py::module_::import("vqk.models.jointdist").attr("Jointdist");

    auto st = std::make_shared<State>();
    st->m = m;
    ClassBuilder b(m, "Model");
    b.doc("The project object with its neural-network and joint-distribution predictors.");
    b.method("__init__", nullptr, Sig().arg("self").arg("io"), [st](const Args& a) -> py::object {
        py::handle self = a[0], io = a.get("io");
        py::object project = global(st->m, "VQKIO");
        if (!py::isinstance(io, project))
            type_error("Argument 'io' has incorrect type (expected VQKIO, got " + type_name(io) +
                       ")");
        self.attr("io") = io;
        self.attr("ann") = global(st->m, "ANN")(py::arg("io") = io);
        self.attr("jointdist") = global(st->m, "Jointdist")(py::arg("io") = io);
        return py::none();
    });
    b.classmethod("load",
                  "Load the project file at `path`, read by its suffix (.json, .yaml, .yml, "
                  ".toml), into a new model.",
                  Sig().arg("cls").arg("path"),
                  [st](const Args& a) -> py::object { return load(*st, a[0], a.get("path")); });
    b.build();
}

}  // namespace

PYBIND11_MODULE(model, m) { build(m); }
