// The checks a project record passes when it is validated (built or loaded):
// each raises ValueError with the cause, which the record library reports as
// the record's validation error. Data cells by their row and key, database keys
// and formula inputs as names of the formula grammar, integer fields within
// their range, and every text and nesting level of the whole record. Beside
// them, the data rows' serialised form (a gap is nan in TOML).
#pragma once

#include "exprguard.hpp"

#include <vqkrt/runtime.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace recordchecks {

namespace py = pybind11;
using namespace vqkrt;

// "data row 3, key 'LL'", by the keys of `keys` (the column number where the
// keys are unknown).
inline std::string cell_place(py::handle keys, size_t row, size_t column) {
    std::string key = column < size_t(py::len(keys))
                          ? std::string(py::repr(py::reinterpret_borrow<py::list>(keys)[column]))
                          : "number " + std::to_string(column);
    return "data row " + std::to_string(row) + ", key " + key;
}

// The data cells as they arrive, before the record library converts them: a
// number (not a boolean) or null; a boolean, a numeric text and the like are
// refused by their row and key (a number is a numbers.Real, `real_type`).
// TOML has no null: there a gap is nan.
inline py::object check_cells(py::handle real_type, py::handle value, py::handle info) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        return py::reinterpret_borrow<py::object>(value);  // the record library says what is wrong
    const bool toml = in_form("toml");
    bool gaps = false;
    size_t i = 0;
    for (py::handle row : value) {
        if (PyList_Check(row.ptr()) || PyTuple_Check(row.ptr())) {
            const bool list = PyList_Check(row.ptr());
            const Py_ssize_t n = list ? PyList_GET_SIZE(row.ptr()) : PyTuple_GET_SIZE(row.ptr());
            for (Py_ssize_t j = 0; j < n; ++j) {
                PyObject* p = list ? PyList_GET_ITEM(row.ptr(), j) : PyTuple_GET_ITEM(row.ptr(), j);
                py::handle cell(p);
                if (PyFloat_Check(p)) {
                    gaps = gaps || (toml && std::isnan(PyFloat_AS_DOUBLE(p)));
                } else if (p != Py_None && (!PyLong_Check(p) || PyBool_Check(p))) {
                    int real = PyBool_Check(p) ? 0 : PyObject_IsInstance(p, real_type.ptr());
                    if (real < 0) throw py::error_already_set();
                    if (!real) {
                        py::object validated = info.attr("data");
                        py::list keys =
                            PyDict_Check(validated.ptr()) &&
                                    py::reinterpret_borrow<py::dict>(validated).contains("inputs")
                                ? new_list(validated["inputs"])
                                : py::list();
                        value_error(cell_place(keys, i, size_t(j)) + ": " +
                                    std::string(py::repr(cell)) +
                                    " is not a number (a missing value is null)");
                    }
                }
            }
        }
        ++i;
    }
    if (!gaps) return py::reinterpret_borrow<py::object>(value);
    py::list rows;
    for (py::handle row : value) {
        if (!PyList_Check(row.ptr()) && !PyTuple_Check(row.ptr())) {
            rows.append(row);
            continue;
        }
        py::list cells = new_list(row);
        for (size_t j = 0; j < py::len(cells); ++j)
            if (PyFloat_Check(cells[j].ptr()) && std::isnan(PyFloat_AS_DOUBLE(cells[j].ptr())))
                cells[j] = py::none();
        rows.append(cells);
    }
    return rows;
}

// The data rows as the record's dump gives them; gaps as nan in TOML.
inline py::object dump_cells(py::handle value, py::handle info) {
    if (py::str(info.attr("mode")).equal(py::str("json")))
        return py::reinterpret_borrow<py::object>(value);
    const bool toml = in_form("toml");
    py::list rows;
    for (py::handle row : value) {
        py::list cells = new_list(row);
        if (toml)
            for (size_t j = 0; j < py::len(cells); ++j)
                if (cells[j].is_none()) cells[j] = py::float_(NAN);
        rows.append(cells);
    }
    return rows;
}

// One value per database key in every row; every value a finite number or null.
inline void check_rows(py::handle self) {
    py::list keys = new_list(self.attr("inputs"));
    const size_t n = py::len(keys);
    size_t i = 0;
    for (py::handle row : self.attr("data")) {
        const size_t m = py::len(row);
        if (m != n)
            value_error("data row " + std::to_string(i) + " has " + std::to_string(m) +
                        " values, expected " + std::to_string(n) + ", one per database key (" +
                        joined(keys) + ")");
        size_t j = 0;
        for (py::handle cell : row) {
            if (!cell.is_none() && !std::isfinite(to_double(cell)))
                value_error(cell_place(keys, i, j) + ": " + formatted(cell) +
                            " is not a finite number (a missing value is null)");
            ++j;
        }
        ++i;
    }
}

// Database keys become symbols of the joint-distribution variables and the
// names the query tab shows: each must be a name.
inline void check_keys(py::handle iskeyword, py::handle self) {
    for (py::handle key : self.attr("inputs")) {
        std::string problem = exprguard::name_problem(key, iskeyword);
        if (!problem.empty())
            value_error(
                "database key " + std::string(py::repr(key)) + ": " + problem +
                " (a key is a name: letters, digits and '_', not starting with a digit or '_')");
    }
}

// The names a formula is given values under: each must be a name, and an
// equation lists each input once (its values are passed by position).
inline void check_input_names(py::handle iskeyword, py::handle self, bool distinct) {
    py::list names = self.attr("inputs");
    for (py::handle name : names) {
        std::string problem = exprguard::name_problem(name, iskeyword);
        if (!problem.empty())
            value_error(
                "input " + std::string(py::repr(name)) + ": " + problem +
                " (an input is a name: letters, digits and '_', not starting with a digit or '_')");
        if (distinct && names.attr("count")(name).cast<size_t>() > 1)
            value_error("input " + std::string(py::repr(name)) + " is listed more than once");
    }
}

// The most digits the interpreter writes in an integer's text
// (sys.get_int_max_str_digits()); 0 for no limit.
inline long max_int_digits() {
    py::object digits =
        py::getattr(py::module_::import("sys"), "get_int_max_str_digits", py::none());
    return digits.is_none() ? 0 : digits().cast<long>();
}

// Whether the interpreter writes the integer `value` as a text; `text` is that
// text, else "an integer of more than 4300 digits".
inline bool int_text(py::handle value, std::string& text) {
    if (PyObject* written = PyObject_Str(value.ptr())) {
        text = py::reinterpret_steal<py::str>(written);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    text = "an integer of more than " + std::to_string(max_int_digits()) + " digits";
    return false;
}

// An integer field within [low, high], compared as the interpreter's integer
// (a project file can hold any number of digits).
// `below` and `above` say what the field must be when it is out of range on that side.
inline void check_range(py::handle self, const char* field, long long low, long long high,
                        const std::string& below, const std::string& above) {
    py::object value = self.attr(field);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow && v >= low && v <= high) return;
    std::string text;
    int_text(value, text);
    value_error(std::string(field) + " must be " +
                (overflow < 0 || (!overflow && v < low) ? below : above) + ", got " + text);
}

inline void check_jointdist_settings(py::handle self) {
    py::object tolerance = self.attr("tolerance");
    double t = to_double(tolerance);
    if (!(std::isfinite(t) && t > 0.0))
        value_error("tolerance must be a positive finite number, got " + formatted(tolerance));
    // The correlation counts its resamples in a long.
    const long most = std::numeric_limits<long>::max();
    check_range(self, "bootstraps", 1, most, "a positive integer",
                "at most " + std::to_string(most));
}

// Decimals a value editor can show (its double spin box: DBL_MAX_10_EXP + DBL_DIG).
constexpr long long kMaxDecimals =
    std::numeric_limits<double>::max_exponent10 + std::numeric_limits<double>::digits10;

inline void check_decimals(py::handle self) {
    if (PyUnicode_Check(self.attr("decimals").ptr())) return;  // "scientific"
    const std::string range = "an integer from 0 to " + std::to_string(kMaxDecimals);
    check_range(self, "decimals", 0, kMaxDecimals, range, range);
}

// Texts without a UTF-8 form (a lone surrogate), integers with more digits
// than the interpreter writes, nesting beyond the record library's dump, and
// values that not every form writes and reads back equal (a date from TOML or
// YAML, a set, bytes or a tuple from a pickle, a mapping key that is not a
// text) let a project load whose dumps, hashes or saves in other forms would
// then fail or change it: all are refused, by their place.
constexpr size_t kMaxContentDepth = 64;

// A place in a record: field names, mapping keys and list positions.
struct Step {
    py::object part;
    bool field;
};

inline std::string place_of(const std::vector<Step>& path, size_t parts) {
    std::string out;
    for (size_t k = 0; k < path.size() && k < parts; ++k) {
        if (path[k].field)
            out += (k ? "." : "") + std::string(py::str(path[k].part));
        else
            out += "[" + std::string(py::repr(path[k].part)) + "]";
    }
    return out;
}

// null, a boolean, an integer of 64 bits or a float, as every form writes and
// reads them (an integer of more bits is checked for its digits).
inline bool plain_scalar(PyObject* p) {
    int overflow = 0;
    return p == Py_None || PyBool_Check(p) || PyFloat_CheckExact(p) ||
           (PyLong_CheckExact(p) && (PyLong_AsLongLongAndOverflow(p, &overflow), !overflow));
}

// An integer with more digits than the interpreter writes as a text
// (sys.get_int_max_str_digits()), which no text form could save.
inline void check_digits(py::handle value, const std::vector<Step>& path) {
    const long limit = max_int_digits();
    if (limit <= 0) return;
    // A number of b bits has at most b * log10(2) + 1 digits.
    const double bits = value.attr("bit_length")().cast<double>();
    if (bits * 0.30103 + 1 <= static_cast<double>(limit)) return;
    std::string text;
    if (int_text(value, text)) return;
    value_error(place_of(path, path.size()) + ": " + text +
                ", more than the interpreter writes as a text (sys.get_int_max_str_digits()), so "
                "that no text form can save it");
}

// A value as an error shows it: whole where it has few items, else by its
// type and length and the beginning of its repr (reprlib's cut).
inline std::string shown(py::handle value) {
    constexpr Py_ssize_t kWhole = 32;
    const Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0) PyErr_Clear();
    if (n <= kWhole) return py::repr(value);
    py::object head = py::reinterpret_borrow<py::object>(value);
    // reprlib would make the whole repr of bytes before cutting it.
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        head = value[py::slice(0, kWhole, 1)];
    return type_name(value) + " of " + std::to_string(n) + " items, " +
           std::string(py::str(py::module_::import("reprlib").attr("repr")(head))) + ",";
}

[[noreturn]] inline void not_plain(py::handle value, const std::vector<Step>& path) {
    py::object datetime = py::module_::import("datetime");
    std::string hint;
    if (py::isinstance(value, datetime.attr("date")) ||
        py::isinstance(value, datetime.attr("time")))
        hint = "; write it as a text, such as " + std::string(py::repr(value.attr("isoformat")()));
    value_error(place_of(path, path.size()) + ": " + shown(value) +
                " is not plain data, which every form of a project writes and reads back alike "
                "(null, booleans, numbers, texts, lists, mappings with text keys)" +
                hint);
}

inline void check_content(py::handle value, std::vector<Step>& path) {
    PyObject* p = value.ptr();
    if (plain_scalar(p)) return;
    if (PyLong_CheckExact(p)) return check_digits(value, path);
    if (PyUnicode_CheckExact(p)) {
        if (!PyUnicode_IS_ASCII(p) && !PyUnicode_AsUTF8AndSize(p, nullptr)) {
            PyErr_Clear();
            value_error(place_of(path, path.size()) + ": the text " + std::string(py::repr(value)) +
                        " has a character without a UTF-8 form (a lone surrogate)");
        }
        return;
    }
    const bool dict = PyDict_CheckExact(p), list = PyList_CheckExact(p);
    const bool record = !dict && !list && py::hasattr(py::type::handle_of(value), "model_fields");
    if (!dict && !list && !record) not_plain(value, path);
    if (path.size() > kMaxContentDepth)
        value_error(place_of(path, 2) + ": nested more than " + std::to_string(kMaxContentDepth) +
                    " levels deep");
    if (dict) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            path.push_back({py::reinterpret_borrow<py::object>(item.first), false});
            if (!PyUnicode_CheckExact(item.first.ptr()))
                value_error(place_of(path, path.size()) + ": the key " +
                            std::string(py::repr(item.first)) +
                            " is not a text (every form of a project writes and reads back "
                            "text keys only)");
            check_content(item.first, path);
            check_content(item.second, path);
            path.pop_back();
        }
    } else if (list) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
            PyObject* q = PyList_GET_ITEM(p, i);
            if (!plain_scalar(q)) {
                path.push_back({py::int_(i), false});
                check_content(q, path);
                path.pop_back();
            }
        }
    } else {
        for (py::handle field : py::type::handle_of(value).attr("model_fields")) {
            path.push_back({py::reinterpret_borrow<py::object>(field), true});
            check_content(value.attr(field), path);
            path.pop_back();
        }
    }
}

}  // namespace recordchecks
