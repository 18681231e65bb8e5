// String primitives on NUL-terminated byte strings. White space is isspace
// in the C locale, for bytes 0 to 127 only; bytes of 0x80 and above are
// never treated as blanks. None of these fail: bounded operations cut.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Copies at most size - 1 bytes of src and terminates; size 0 writes
// nothing. Returns strlen(src): a result >= size means the text was cut.
size_t bounded_copy(char* dst, const char* src, size_t size);

// Appends what fits in a buffer of size bytes and terminates. Returns
// strlen(dst) + strlen(src) as they were before the call.
size_t bounded_append(char* dst, const char* src, size_t size);

// Removes leading and trailing white space in place.
void trim_blanks(char* s);

// Copies src with its terminator to dst, front to back; dst may overlap
// src when it lies before it.
void move_string(char* dst, const char* src);

// Splits line in place into arguments (blanks separate, single or double
// quotes group) and fills argv with them and a final null pointer. The
// caller provides room for every argument plus the null. Returns the count.
int split_command_line(char* line, char** argv);

// Counts the arguments split_command_line would find, without changing
// line: callers size argv with it.
int count_command_line_args(const char* line);

// Appends the formatted text to out whole, however long: messages carry
// paths and entry names that a fixed buffer would cut. An encoding error
// appends nothing.
void append_vformat(std::string& out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Neither infinite nor NaN.
bool is_finite(double x);

// The white-space test shared by the trimming and splitting rules.
inline bool is_blank_byte(unsigned char c) {
    return c < 0x80 && (c == ' ' || (c >= '\t' && c <= '\r'));
}
