/*
 * Refills by declaring the whole buffer filled, without reading a descriptor.
 */
#include "base/BufferInputStream.h"

int BufferInputStream::fill() {
    if (readPosition_ == fillCount_) readPosition_ = fillCount_ = 0;
    fillCount_ = capacity_;
    return capacity_;
}
