/*
 * Builds a fresh set of burning options, carries over what belongs to the connection and replaces
 * the old set whole; also shortens keys.
 */
#include "protocol/Options.h"

#include <cstring>

void Options::reset() {
    Options fresh;
    fresh.protocol = protocol;
    fresh.trackInformation = trackInformation;
    int32_t oldProtocol = fresh.protocol == 1 ? 1 : 0;
    fresh.closeCD = oldProtocol;
    fresh.Joliet = oldProtocol;
    fresh.RockRidge = oldProtocol;
    *this = std::move(fresh);
}

String Options::cutKey(const char* text) {
    return String(text, (int)strnlen(text, kMaxKey));
}
