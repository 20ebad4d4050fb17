// Texts in buffers of a fixed size, cut where they do not fit.
#pragma once

#include <cstddef>

namespace zorv {

// Formats into buffer; returns the length, or -1 when the text did not fit
// (it is cut, and terminated) or could not be formatted.
int bounded_format(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Copies source into destination of size bytes, cut to fit and terminated;
// returns the length copied.
int bounded_copy(char* destination, const char* source, long size);

}  // namespace zorv
