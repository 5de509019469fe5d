// The printf format a numeric widget hands Dear ImGui with its value. Dear ImGui prints the
// value with it and, for integers, scans typed text back with it (Ctrl+click, InputScalar): a
// conversion that does not fit the value reads or writes memory that is not the value, and a
// '*' or a long width makes printf pad for seconds. A format whose text does not fit the buffer
// Dear ImGui prints it into, or that scanf cannot read typed text back with, loses the value
// the user slid, dragged or typed. So every format is checked here first.
#pragma once
#include <string>
#include <string_view>

namespace quiltra::binding {

enum class ValueKind { Integer, Floating };

// What a widget does with its value's text (imgui_widgets.cpp): every numeric widget prints it
// into a 64-byte buffer (shown, and read back by sliders and drags to round the value to the
// format); a Ctrl+click on a slider or drag edits it in a 32-byte text field.
struct ValueUse {
    ValueKind kind;
    bool doubles;           // the value is a double (else an int or a float)
    bool ctrl_click_field;  // a slider or drag: its Ctrl+click field holds the text
    // An input edits the shown text itself, and Dear ImGui reads a float back from its start:
    // no text but blanks may come before the value.
    bool edits_shown_text = false;
};
inline constexpr ValueUse kIntSliderOrDrag{ValueKind::Integer, false, true};
inline constexpr ValueUse kFloatSliderOrDrag{ValueKind::Floating, false, true};
inline constexpr ValueUse kFloatInput{ValueKind::Floating, false, false, true};
inline constexpr ValueUse kDoubleInput{ValueKind::Floating, true, false, true};

// The characters (a NUL aside) of Dear ImGui's buffers for a value's text.
inline constexpr int kShownChars = 63;
inline constexpr int kCtrlClickChars = 31;

// What is wrong with `fmt` as the format of one value: a format holds text, "%%" and at most
// one conversion that fits the value (d i u x X o, or f F e E g G a A), whose flags (- + space
// # 0, each once; no - or space on an integer, which scanf cannot read back), width and
// precision (two digits at most) are written out, with no length modifier, and whose text
// fits the buffers of `use`; for an input, no text but blanks before the conversion. A text
// without a conversion is a fixed label and fits.
struct FormatFault {
    enum Why {
        None, Misfit, LengthModifier, Second, FromArgument, TooWide, RepeatedFlag, Unscannable, Unfinished, TooLong,
        TextBeforeInput
    } why = None;
    std::string_view spec;      // the conversion at fault, as written (for TextBeforeInput: that text)
    std::string_view first;     // for Second: the conversion before it
    std::string_view modifier;  // for LengthModifier
    char flag = 0;              // for Unscannable
    // For TooLong: what makes the text long, its width or precision, the characters of text
    // before it, the longest text of the value, and the buffer it does not fit.
    enum Cause { Width, Precision, TextBefore } cause = Width;
    int width = 0, precision = 0, before = 0, longest = 0, room = 0;
    bool zeros = false;  // the width is padded with zeros
    explicit operator bool() const { return why != None; }
};

FormatFault format_fault(std::string_view fmt, const ValueUse& use);

// ValueError "<call>: format <repr of fmt>: <what is wrong>" unless `fmt` fits a value of
// `use`. Returns the format to hand Dear ImGui: `fmt`, with an integer's 'i' written 'd' (printf
// prints both alike, but scanf reads "010" typed with 'i' as octal).
std::string need_value_format(const char* call, const std::string& fmt, const ValueUse& use);

}  // namespace quiltra::binding
