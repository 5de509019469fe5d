// The printf format a numeric widget hands Dear ImGui with its value. Dear ImGui prints the
// value with it and, for integers, scans typed text back with it (Ctrl+click, InputScalar): a
// conversion that does not fit the value reads or writes memory that is not the value, and a
// '*' or a long width makes printf pad for seconds. So every format is checked here first.
#pragma once
#include <string>
#include <string_view>

namespace quiltra::binding {

enum class ValueKind { Integer, Floating };

// What is wrong with `fmt` as the format of one value of `kind`: a format holds text, "%%" and
// at most one conversion that fits the value (d i u x X o, or f F e E g G a A), whose flags
// (- + space # 0, each once), width and precision (two digits at most) are written out; no
// length modifier. A text without a conversion is a fixed label and fits.
struct FormatFault {
    enum Why { None, Misfit, Second, FromArgument, TooWide, RepeatedFlag, Unfinished } why = None;
    std::string_view spec;   // the conversion at fault, as written
    std::string_view first;  // for Second: the conversion before it
    explicit operator bool() const { return why != None; }
};

FormatFault format_fault(std::string_view fmt, ValueKind kind);

// ValueError "<call>: format <repr of fmt>: <what is wrong>" unless `fmt` fits a value of `kind`.
void need_value_format(const char* call, const std::string& fmt, ValueKind kind);

}  // namespace quiltra::binding
