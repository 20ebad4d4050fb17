/*
 * Text too long for its buffer is cut and terminated; bounded_format reports the cut as -1, while
 * bounded_copy gives no sign of it.
 */
#include "base/bounded_text.h"

#include <cstdarg>
#include <cstdio>

namespace zorv {

int bounded_format(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    if (length < 0)
        return -1;
    if (static_cast<std::size_t>(length) >= size) {
        if (size > 0)
            buffer[size - 1] = '\0';
        return -1;
    }
    return length;
}

int bounded_copy(char* destination, const char* source, long size) {
    if (size <= 0)
        return 0;
    for (long i = 0; i < size; ++i) {
        destination[i] = source[i];
        if (source[i] == '\0')
            return static_cast<int>(i);
    }
    // No terminator was among the first size bytes: with size 4, "abcd" becomes "abc" and returns
    // 3, just as "abc" does.
    destination[size - 1] = '\0';
    return static_cast<int>(size - 1);
}

}  // namespace zorv
