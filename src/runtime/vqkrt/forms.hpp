// The serialised form a record reader or writer of this thread is working in,
// for records whose content has no direct form in it (TOML has no null). The
// reader or writer sets it for the life of a scope; the records' validators
// and serializers, in any module, read it through the thread's state.
#pragma once

#include "args.hpp"

namespace vqkrt {

namespace detail {
inline constexpr const char* kFormKey = "vqkrt.form";

inline py::dict thread_state() {
    PyObject* d = PyThreadState_GetDict();
    if (!d) throw py::error_already_set();
    return py::reinterpret_borrow<py::dict>(d);
}
}  // namespace detail

class FormScope {
public:
    explicit FormScope(const char* form) : state_(detail::thread_state()) {
        if (state_.contains(detail::kFormKey)) saved_ = state_[detail::kFormKey];
        state_[detail::kFormKey] = py::str(form);
    }
    ~FormScope() {
        int failed = saved_ ? PyDict_SetItemString(state_.ptr(), detail::kFormKey, saved_.ptr())
                            : PyDict_DelItemString(state_.ptr(), detail::kFormKey);
        if (failed) PyErr_Clear();
    }
    FormScope(const FormScope&) = delete;
    FormScope& operator=(const FormScope&) = delete;

private:
    py::dict state_;
    py::object saved_;
};

// Whether this thread reads or writes `form` ("toml") now.
inline bool in_form(const char* form) {
    PyObject* d = PyThreadState_GetDict();
    if (!d) return false;
    PyObject* current = PyDict_GetItemString(d, detail::kFormKey);  // borrowed
    return current && PyUnicode_Check(current) &&
           PyUnicode_CompareWithASCIIString(current, form) == 0;
}

}  // namespace vqkrt
