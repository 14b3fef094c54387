/*
 * Builds the three pins on a CSource base and takes them down again; a construction that fails
 * comes back from Create as a null pointer.
 */
#include "tests/support/PinTestHost.h"

namespace testing_support {

PinTestHost::PinTestHost(HRESULT* phr)
    : CSource("pin test host", nullptr, GUID_NULL, phr),
      m_demux(std::make_unique<CDeMultiplexer>(m_demuxHost, m_duration)) {
  m_audio = new CAudioPin(GetOwner(), this, this, phr, &m_seekingLock);
  m_video = new CVideoPin(GetOwner(), this, this, phr, &m_seekingLock);
  m_subtitle = new CSubtitlePin(GetOwner(), this, this, phr, &m_seekingLock);
}

PinTestHost::~PinTestHost() {
  // The pins go before the demultiplexer and the lock they use.
  delete m_subtitle;
  delete m_video;
  delete m_audio;
}

PinTestHost* PinTestHost::Create() {
  HRESULT hr = S_OK;
  auto* host = new PinTestHost(&hr);
  // The first reference is taken before the check, so a failed construction is undone by the same
  // release that ends a good host.
  host->NonDelegatingAddRef();
  if (FAILED(hr)) {
    host->NonDelegatingRelease();
    return nullptr;
  }
  return host;
}

}  // namespace testing_support
