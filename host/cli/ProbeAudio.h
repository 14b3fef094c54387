// The probe's look at the audio a recording carries: the MPEG audio stream
// types (0x03, 0x04) are also used for AAC in ADTS and other formats, so
// for them the codec is named by the frames that the PID's PES carry.
#pragma once

#include <map>
#include <set>
#include <string>

namespace cli {

// libavcodec's name of the audio format the frames at `data` are in ("mp2",
// "mp3", "aac", "aac_latm", "ac3", "eac3", "dts"): two whole frames, one
// after the other, within the first `size` bytes; "" when there are none.
std::string AudioFramesCodec(const unsigned char* data, size_t size);

// For each PID of `pids`: the codec of the frames its PES carry in the
// first megabytes of the file `path` (a PID whose frames are not found is
// left out).
std::map<int, std::string> SniffAudioCodecs(const std::string& path, const std::set<int>& pids);

}  // namespace cli
