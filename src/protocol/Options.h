#pragma once

#include <cstdint>

#include "base/String.h"

// The burning options of one connection, filled by the "set" commands and read
// by the jobs. Flags are 0 or 1. The protocol version and the track-information
// flag belong to the connection and survive reset().
struct Options {
    static constexpr int kMaxKey = 32;  // keys and the volume ID are cut to this

    int32_t protocol = 1;
    String acceptKey;
    int32_t blankTOC = 0;
    String bootImage;
    int32_t burnOffline = 0;
    int32_t trackInformation = 0;
    int32_t closeCD = 1;
    int32_t copies = 1;
    int32_t DAO = 0;
    int32_t DVDVideo = 0;
    int32_t format = 0;
    int32_t HFS = 0;
    int32_t hideContents = 0;
    int32_t Joliet = 1;
    int32_t laserOff = 0;
    String medium;
    int32_t overburn = 0;
    int32_t rejectEmptyCD = 0;
    int32_t rejectWithoutUserID = 0;
    int32_t RockRidge = 1;
    int32_t speed = 0;  // 0: the writer's default
    int32_t verify = 0;
    String volumeID;
    int32_t waitForEmptyCD = 0;
    String writeProtection;
    String writer;  // empty: any suitable writer
    String projectFrom{"-"};
    String projectTo{"-"};
    String projectLabel{"-"};
    String projectContents{"-"};

    // Every option to its reset value; protocol 1 turns close CD, Joliet and
    // Rock Ridge on.
    void reset();

    // The first 32 characters of a key or volume ID.
    static String cutKey(const char* text);
};
