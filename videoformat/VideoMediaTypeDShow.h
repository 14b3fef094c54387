// Turns the video media type that the header readers build into the
// platform's CMediaType.
#pragma once

#include "platform/dshow/mediatype.h"
#include "videoformat/VideoMediaType.h"

// `out` becomes `in`: its three GUIDs, bFixedSizeSamples and a copy of the
// format block. An empty `in` gives an empty type with variable-size
// samples. False (and `out` unchanged) when the format block cannot be
// allocated.
bool CopyVideoMediaType(const VideoMediaType& in, CMediaType& out);
