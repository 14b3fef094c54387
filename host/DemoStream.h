// The demo stream that the brisklet program plays when it is given no
// source: two seconds of embedded MPEG-2 video and MPEG-1 Layer II audio
// (made with ffmpeg from its test sources), played `loops` times with
// continuous timestamps, and a DVB subtitle stream of empty display sets
// once a second, multiplexed into one program.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct DemoStreamLayout {
  static constexpr uint16_t kPmtPid = 0x100;
  static constexpr uint16_t kVideoPid = 0x101;  // also the PCR PID
  static constexpr uint16_t kAudioPid = 0x102;
  static constexpr uint16_t kSubtitlePid = 0x103;
  static constexpr uint16_t kServiceId = 1;
  // The first PCR, and the lead of every PTS over the PCR at which its
  // packets are sent (90 kHz).
  static constexpr uint64_t kFirstPcr = 900000;
  static constexpr uint64_t kPtsLead = 45000;
};

// The transport stream bytes; 2 seconds of stream per loop.
std::string BuildDemoStream(int loops = 10);

}  // namespace host
