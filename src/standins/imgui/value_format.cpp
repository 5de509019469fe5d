// The check of a numeric widget's printf format (see value_format.hpp).
#include "standins/imgui/value_format.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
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

// The end of the length modifiers from `i` (hh h l ll L q j z t, and I64, w32 and the like).
size_t modifiers_end(std::string_view fmt, size_t i) {
    while (i < fmt.size() && fmt[i] != '\0' && std::strchr("hlLqjztIw", fmt[i])) {
        const bool sized = fmt[i] == 'I' || fmt[i] == 'w';
        ++i;
        while (sized && i < fmt.size() && is_digit(fmt[i])) ++i;
    }
    return i;
}

// The longest text printf makes of the widget's value with conversion `c`, without padding,
// as far as it must fit to be read back: a fixed-point number loses only decimals past the end
// of a buffer (its integer digits are the value's own, whatever the format), while an
// exponent or the last digits of an integer must be there.
int longest_text(char c, bool hash, bool has_precision, int precision, const ValueUse& use) {
    const int p = has_precision ? precision : -1;
    const int exp10 = use.doubles ? 5 : 4;  // e+308, e-45
    const int exp2 = use.doubles ? 6 : 5;   // p-1022, p-149
    switch (c) {
        case 'd': case 'i': return 1 + std::max(p, 10);     // -2147483648
        case 'u': return std::max(p, 10);                    // 4294967295
        case 'x': case 'X': return std::max(p, 8) + (hash ? 2 : 0);
        case 'o': return std::max(p, hash ? 12 : 11);        // 37777777777, and its leading 0
        case 'f': case 'F': return 2;                        // the sign and a first digit
        case 'e': case 'E': {
            const int digits = p < 0 ? 6 : p;
            return 2 + (digits > 0 || hash ? 1 : 0) + digits + exp10;
        }
        case 'g': case 'G': {
            const int digits = p < 0 ? 6 : std::max(p, 1);
            // -0.0001ddd or -d.ddde+XX, whichever is longer
            return 1 + std::max(5 + digits, digits + 1 + exp10);
        }
        case 'a': case 'A': {
            const int digits = p < 0 ? (use.doubles ? 13 : 6) : p;
            return 4 + (digits > 0 || hash ? 1 : 0) + digits + exp2;  // -0x1.hhhp-1022
        }
        default: return 0;
    }
}

std::string text_repr(std::string_view s) {
    // Bytes passed for a str need not be UTF-8: shown escaped.
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace"));
    if (!text) throw py::error_already_set();
    return py::repr(text).cast<std::string>();
}

std::string too_long(const FormatFault& f) {
    const std::string after = f.before ? ", after " + std::to_string(f.before) + " characters of text" : std::string();
    const std::string where = f.room == kShownChars
                                  ? "Dear ImGui prints the value into " + std::to_string(f.room) + " characters"
                                  : "a Ctrl+click edits the value in a field of " + std::to_string(f.room) + " characters";
    switch (f.cause) {
        case FormatFault::Width:
            return " has a width of " + std::to_string(f.width) + (f.zeros ? " padded with zeros" : "") + after + ": " + where;
        case FormatFault::Precision:
            return " has a precision of " + std::to_string(f.precision) + ": its text takes up to " +
                   std::to_string(f.longest) + " characters" + after + ": " + where;
        case FormatFault::TextBefore:
            return " comes after " + std::to_string(f.before) + " characters of text, and its text takes up to " +
                   std::to_string(f.longest) + " more: " + where;
    }
    return std::string();
}

std::string explain(const FormatFault& f, ValueKind kind) {
    const std::string spec = text_repr(f.spec);
    switch (f.why) {
        case FormatFault::Misfit:
            return spec + (kind == ValueKind::Integer ? " is not a conversion of an integer value (d i u x X o)"
                                                      : " is not a conversion of a floating-point value (f F e E g G a A)");
        case FormatFault::LengthModifier: {
            std::string bare(f.spec);
            bare.erase(static_cast<size_t>(f.modifier.data() - f.spec.data()), f.modifier.size());
            return spec + " has the length modifier " + text_repr(f.modifier) + ": write it without one, " + text_repr(bare);
        }
        case FormatFault::Second:
            return spec + " is a second conversion after " + text_repr(f.first) + ": the widget prints one value";
        case FormatFault::FromArgument:
            return spec + " takes its width or precision from an argument: write them as digits";
        case FormatFault::TooWide:
            return spec + " has a width or precision of more than two digits";
        case FormatFault::RepeatedFlag:
            return spec + " repeats a flag";
        case FormatFault::Unscannable:
            return spec + " has the flag " + text_repr(std::string_view(&f.flag, 1)) +
                   ": Dear ImGui reads a typed value back with the format, and scanf takes no such flag";
        case FormatFault::Unfinished:
            return spec + " ends before its conversion (a percent sign is written '%%')";
        case FormatFault::TooLong:
            return spec + too_long(f);
        case FormatFault::TextBeforeInput:
            return spec + " comes before the value: the input edits the text it shows, and Dear ImGui reads a "
                          "number from its start, so an edit would be ignored";
        case FormatFault::None:
            break;
    }
    return std::string();
}

// The one conversion of a format, as parsed.
struct Conversion {
    size_t at = 0, end = 0;  // from its '%' to past its conversion character
    unsigned flags = 0;      // bits in the order of kFlags
    int width = 0, precision = 0;
    bool has_precision = false;
    bool has(char flag) const { return flags & (1u << (std::strchr(kFlags, flag) - kFlags)); }
};

// Whether the text of `c` fits the buffers of `use`, after `before` characters of text.
FormatFault length_fault(std::string_view fmt, const Conversion& c, int before, const ValueUse& use) {
    const char conv = fmt[c.end - 1];
    const bool hash = c.has('#');
    const int longest = longest_text(conv, hash, c.has_precision, c.precision, use);
    const bool zeros = c.has('0') && !c.has('-') && !(use.kind == ValueKind::Integer && c.has_precision);
    const int field = std::max(c.width, longest);
    FormatFault f{FormatFault::TooLong, fmt.substr(c.at, c.end - c.at)};
    f.width = c.width, f.precision = c.precision, f.longest = longest, f.zeros = zeros;
    if (before + field > kShownChars) {
        f.room = kShownChars;
        f.before = before;
    } else if (use.ctrl_click_field && (zeros ? field : longest) > kCtrlClickChars) {
        // The field is shown with its blanks trimmed: only zeros count of the padding.
        f.room = kCtrlClickChars;
    } else {
        return FormatFault{};
    }
    if (c.width >= longest && (zeros || f.room == kShownChars)) f.cause = FormatFault::Width;
    else if (longest > longest_text(conv, hash, false, 0, use)) f.cause = FormatFault::Precision;
    else f.cause = FormatFault::TextBefore;
    return f;
}

}  // namespace

FormatFault format_fault(std::string_view fmt, const ValueUse& use) {
    std::string_view first;
    Conversion one;
    int before = 0;  // characters printed before the conversion
    size_t i = 0;
    while (i < fmt.size()) {
        if (fmt[i] != '%') {
            before += first.empty();
            ++i;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            before += first.empty();
            i += 2;
            continue;
        }
        Conversion c;
        c.at = i++;
        const size_t start = c.at;
        auto at = [&](FormatFault::Why why, size_t end) { return FormatFault{why, fmt.substr(start, end - start), first}; };
        for (const char* f; i < fmt.size() && fmt[i] != '\0' && (f = std::strchr(kFlags, fmt[i])); ++i) {
            const unsigned bit = 1u << (f - kFlags);
            if (c.flags & bit) return at(FormatFault::RepeatedFlag, misfit_end(fmt, i + 1));
            c.flags |= bit;
        }
        for (int part = 0; part < 2; ++part) {  // the width, then the precision after '.'
            if (part == 1) {
                if (i >= fmt.size() || fmt[i] != '.') break;
                ++i;
                c.has_precision = true;
            }
            if (i < fmt.size() && fmt[i] == '*') return at(FormatFault::FromArgument, misfit_end(fmt, i + 1));
            const size_t digits = i;
            int value = 0;
            for (; i < fmt.size() && is_digit(fmt[i]); ++i)
                if (i - digits < kMostDigits) value = value * 10 + (fmt[i] - '0');
            if (i - digits > kMostDigits) return at(FormatFault::TooWide, misfit_end(fmt, i));
            (part == 0 ? c.width : c.precision) = value;
        }
        const size_t mods = i;
        i = modifiers_end(fmt, i);
        if (i >= fmt.size() || fmt[i] == '%') return at(FormatFault::Unfinished, i);
        if (!fits(fmt[i], use.kind)) return at(FormatFault::Misfit, misfit_end(fmt, mods));
        c.end = ++i;
        if (i - 1 > mods) {
            FormatFault f = at(FormatFault::LengthModifier, i);
            f.modifier = fmt.substr(mods, i - 1 - mods);
            return f;
        }
        if (!first.empty()) return at(FormatFault::Second, i);
        if (use.kind == ValueKind::Integer) {
            // Dear ImGui drops digits, '.', '+' and '#' from the format it scans typed text with,
            // and keeps these, which scanf does not take.
            for (char flag : {'-', ' '}) {
                if (!c.has(flag)) continue;
                FormatFault f = at(FormatFault::Unscannable, i);
                f.flag = flag;
                return f;
            }
        }
        first = fmt.substr(start, i - start);
        one = c;
    }
    if (first.empty()) return FormatFault{};
    if (FormatFault f = length_fault(fmt, one, before, use)) return f;
    const std::string_view text = fmt.substr(0, one.at);
    if (use.edits_shown_text && text.find_first_not_of(" \t") != std::string_view::npos)
        return FormatFault{FormatFault::TextBeforeInput, text};
    return FormatFault{};
}

std::string need_value_format(const char* call, const std::string& fmt, const ValueUse& use) {
    const FormatFault f = format_fault(fmt, use);
    if (f) throw py::value_error(std::string(call) + ": format " + text_repr(fmt) + ": " + explain(f, use.kind));
    std::string out = fmt;
    if (use.kind == ValueKind::Integer) {
        // The one conversion ends at the first conversion character after a lone '%'.
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i] != '%') continue;
            if (i + 1 < out.size() && out[i + 1] == '%') {
                ++i;
                continue;
            }
            size_t j = i + 1;
            while (j < out.size() && !fits(out[j], ValueKind::Integer)) ++j;
            if (j < out.size() && out[j] == 'i') out[j] = 'd';
            break;
        }
    }
    return out;
}

}  // namespace quiltra::binding
