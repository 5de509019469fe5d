// The check of a numeric widget's printf format (see value_format.hpp).
#include "standins/imgui/value_format.hpp"

#include <pybind11/pybind11.h>

#include <cstring>

namespace quiltra::binding {
namespace py = pybind11;

namespace {

constexpr const char* kFlags = "-+ #0";
constexpr size_t kMostDigits = 2;  // 99 fills Dear ImGui's 64-byte buffers already; more only pads for longer

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool fits(char c, ValueKind kind) {
    const char* ok = kind == ValueKind::Integer ? "diuxXo" : "fFeEgGaA";
    return c != '\0' && std::strchr(ok, c) != nullptr;
}

// How far a conversion at fault runs from `i`, as printf would read it: through flags, digits,
// '$', '*' and length modifiers (the digits of I64 too) to the character that ends it.
size_t misfit_end(std::string_view fmt, size_t i) {
    static const char* const within = "hlLqjztIw$'.*-+#";
    while (i < fmt.size() && fmt[i] != '\0' && (is_digit(fmt[i]) || std::strchr(within, fmt[i]))) ++i;
    return i < fmt.size() && fmt[i] != '%' ? i + 1 : i;
}

std::string text_repr(std::string_view s) {
    // Bytes passed for a str need not be UTF-8: shown escaped.
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace"));
    if (!text) throw py::error_already_set();
    return py::repr(text).cast<std::string>();
}

std::string explain(const FormatFault& f, ValueKind kind) {
    const std::string spec = text_repr(f.spec);
    switch (f.why) {
        case FormatFault::Misfit:
            return spec + (kind == ValueKind::Integer ? " is not a conversion of an integer value (d i u x X o)"
                                                      : " is not a conversion of a floating-point value (f F e E g G a A)");
        case FormatFault::Second:
            return spec + " is a second conversion after " + text_repr(f.first) + ": the widget prints one value";
        case FormatFault::FromArgument:
            return spec + " takes its width or precision from an argument: write them as digits";
        case FormatFault::TooWide:
            return spec + " has a width or precision of more than two digits";
        case FormatFault::RepeatedFlag:
            return spec + " repeats a flag";
        case FormatFault::Unfinished:
            return spec + " ends before its conversion (a percent sign is written '%%')";
        case FormatFault::None:
            break;
    }
    return std::string();
}

}  // namespace

FormatFault format_fault(std::string_view fmt, ValueKind kind) {
    std::string_view first;
    size_t i = 0;
    while (i < fmt.size()) {
        if (fmt[i] != '%') { ++i; continue; }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') { i += 2; continue; }
        const size_t start = i++;
        auto at = [&](FormatFault::Why why, size_t end) { return FormatFault{why, fmt.substr(start, end - start), first}; };
        unsigned seen = 0;
        for (const char* f; i < fmt.size() && fmt[i] != '\0' && (f = std::strchr(kFlags, fmt[i])); ++i) {
            const unsigned bit = 1u << (f - kFlags);
            if (seen & bit) return at(FormatFault::RepeatedFlag, misfit_end(fmt, i + 1));
            seen |= bit;
        }
        for (int part = 0; part < 2; ++part) {  // the width, then the precision after '.'
            if (part == 1) {
                if (i >= fmt.size() || fmt[i] != '.') break;
                ++i;
            }
            if (i < fmt.size() && fmt[i] == '*') return at(FormatFault::FromArgument, misfit_end(fmt, i + 1));
            const size_t digits = i;
            while (i < fmt.size() && is_digit(fmt[i])) ++i;
            if (i - digits > kMostDigits) return at(FormatFault::TooWide, misfit_end(fmt, i));
        }
        if (i >= fmt.size() || fmt[i] == '%') return at(FormatFault::Unfinished, i);
        if (!fits(fmt[i], kind)) return at(FormatFault::Misfit, misfit_end(fmt, i));
        ++i;
        if (!first.empty()) return at(FormatFault::Second, i);
        first = fmt.substr(start, i - start);
    }
    return FormatFault{};
}

void need_value_format(const char* call, const std::string& fmt, ValueKind kind) {
    const FormatFault f = format_fault(fmt, kind);
    if (!f) return;
    throw py::value_error(std::string(call) + ": format " + text_repr(fmt) + ": " + explain(f, kind));
}

}  // namespace quiltra::binding
