// HEVC access units in Annex B form: which NAL units an access unit holds
// (the first VPS, SPS and PPS, whether a picture is a random access point)
// and what its SPS says of the picture: size after the conformance window,
// sample aspect ratio, frame period, field coding, profile, level and bit
// depth.
#pragma once

#include <cstdint>
#include <span>

#include "videoformat/VideoMediaType.h"

struct HevcHeaderInfo {
  uint8_t profile = 0;  // general_profile_idc
  uint8_t level = 0;    // general_level_idc (30 times the level)
  uint32_t width = 0;   // after the conformance window
  uint32_t height = 0;
  uint8_t bitDepth = 8;         // luma
  bool fieldSequence = false;   // field_seq_flag: every picture is a field
  int64_t avgTimePerFrame = 0;  // 100-ns units per frame, 0 = no timing information
  uint32_t frameRateNum = 0;    // frames per second as a fraction, 0/0 = unknown
  uint32_t frameRateDen = 0;
  uint32_t aspectX = 0;         // display aspect ratio in lowest terms, 0:0 = unknown
  uint32_t aspectY = 0;
  bool randomAccess = false;    // the access unit holds an IRAP picture (BLA, IDR, CRA)
  // The parameter sets as found, each from its start code on (Annex B).
  std::span<const uint8_t> vps, sps, pps;
};

// HEVC nal_unit_type of the NAL unit whose header byte is `b`.
constexpr int HevcNalType(uint8_t b) { return (b >> 1) & 0x3F; }
inline constexpr int kHevcNalAccessUnitDelimiter = 35;

// Reads an Annex B access unit. True when it holds a VPS, an SPS that
// decodes and a PPS; `info` then describes them. Fills `mediaType` (when
// not null) only then.
bool ReadHevcHeader(const uint8_t* data, int32_t length, HevcHeaderInfo& info, VideoMediaType* mediaType);
