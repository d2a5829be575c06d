#pragma once

#include <ctime>

// The time_t of a date and time of day in the local time zone.
inline time_t localTime(int year, int month, int day, int hour, int minute, int second = 0) {
    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}
