#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// A written audio CD of a virtual writer holds each track's samples at the
// sector its table of contents gives: toc is `cdrecord -toc`'s output, disc
// the writer's disc file, samples the tracks' raw samples in their order.
inline void expectTracksOnDisc(const std::string& toc, const std::string& disc,
                               const std::vector<std::string>& samples) {
    std::vector<long long> starts;  // of the tracks, in sectors
    for (size_t at = toc.find("track:"); at != std::string::npos; at = toc.find("track:", at + 1)) {
        int track;
        long long lba;
        if (std::sscanf(toc.c_str() + at, "track: %d lba: %lld", &track, &lba) == 2)
            starts.push_back(lba);
    }
    ASSERT_EQ(starts.size(), samples.size()) << toc;
    for (size_t t = 0; t < samples.size(); t++) {
        SCOPED_TRACE(t + 1);
        size_t at = (size_t)starts[t] * 2352;
        ASSERT_GE(disc.size(), at + samples[t].size());
        EXPECT_TRUE(disc.compare(at, samples[t].size(), samples[t]) == 0);
    }
}
