/*
 * Maps task memory onto the C heap outside Windows.
 */
#ifndef _WIN32
#include <cstdlib>

#include "platform/com/unknown.h"

LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size == 0 ? 1 : size); }
// Resizing to 0 could free the block.
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size) { return std::realloc(block, size == 0 ? 1 : size); }
void CoTaskMemFree(LPVOID block) { std::free(block); }
#endif
