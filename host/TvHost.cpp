/*
 * Plays the host's part towards the source filter: it registers for the filter's callbacks, counts
 * them and answers them. A callback only records the event and, where an answer is needed, posts
 * it to m_worker, which later rebuilds connections or picks an audio stream. m_lock guards the
 * counters, the formats and the audio choice, and is not held during calls into the filter or the
 * graph. Call Drain before reading the results of posted work.
 */
#include "host/TvHost.h"

#include <cctype>

#include "platform/win32/strings.h"

namespace host {

CTvHost::CTvHost(CFilterGraph* graph, IBaseFilter* source, std::string language)
    : m_graph(graph), m_source(source), m_language(std::move(language)) {}

CTvHost::~CTvHost() = default;

HRESULT CTvHost::Attach() {
  IBrisklet* control = nullptr;
  HRESULT hr = m_source->QueryInterface(IID_IBrisklet, reinterpret_cast<void**>(&control));
  if (FAILED(hr)) return hr;
  hr = control->SetGraphCallback(this);
  // The second callback is set only if the filter took the first; the result is that of the last
  // call made.
  if (SUCCEEDED(hr)) hr = control->SetRequestAudioChangeCallback(this);
  control->Release();
  return hr;
}

HRESULT CTvHost::Detach() {
  IBrisklet* control = nullptr;
  HRESULT hr = m_source->QueryInterface(IID_IBrisklet, reinterpret_cast<void**>(&control));
  if (FAILED(hr)) return hr;
  hr = control->SetGraphCallback(nullptr);
  if (SUCCEEDED(hr)) hr = control->SetRequestAudioChangeCallback(nullptr);
  control->Release();
  return hr;
}

void CTvHost::SetPreferredAudioStream(int index) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_preferredAudio = index;
}

STDMETHODIMP CTvHost::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IBriskletGraphCallback) {
    *ppv = static_cast<IBriskletGraphCallback*>(this);
    return S_OK;
  }
  if (riid == IID_IAudioChangeCallback) {
    *ppv = static_cast<IAudioChangeCallback*>(this);
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// Must not be called from posted work, because the worker counts as busy until that work returns.
void CTvHost::Drain() { m_worker.Drain(); }

STDMETHODIMP CTvHost::OnMediaTypeChanged(int mask) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Counted before the work runs, so MediaTypeChanges can be ahead of Rebuilds until the worker
    // catches up.
    ++m_mediaTypeChanges;
  }
  m_worker.Post([this, mask] { RebuildConnections(mask); });
  return S_OK;
}

STDMETHODIMP CTvHost::OnVideoFormatChanged(int streamType, int width, int height, int aspectRatioX, int aspectRatioY,
                                           int bitRate, int interlaced) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_videoFormats.push_back({streamType, width, height, aspectRatioX, aspectRatioY, bitRate, interlaced});
  return S_OK;
}

STDMETHODIMP CTvHost::OnRequestAudioChange() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_audioRequests;
  }
  m_worker.Post([this] { ChooseAudioStream(); });
  return S_OK;
}

// Takes the preferred index if it is in range, else the first stream whose name starts with the
// language, else stream 0. With three streams, a preferred index of 5 falls through to the
// language.
void CTvHost::ChooseAudioStream() {
  IAMStreamSelect* select = nullptr;
  if (FAILED(m_source->QueryInterface(IID_IAMStreamSelect, reinterpret_cast<void**>(&select)))) return;
  DWORD count = 0;
  LONG chosen = 0;
  int preferred = -1;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    preferred = m_preferredAudio;
  }
  const bool counted = SUCCEEDED(select->Count(&count));
  if (counted && preferred >= 0 && static_cast<DWORD>(preferred) < count) {
    chosen = preferred;
  } else if (counted && !m_language.empty()) {
    for (DWORD i = 0; i < count; ++i) {
      LPWSTR name = nullptr;
      if (FAILED(select->Info(static_cast<LONG>(i), nullptr, nullptr, nullptr, nullptr, &name, nullptr, nullptr)))
        continue;
      std::string text = name ? platform::ToUtf8(name) : std::string();
      // Info hands over a string that the caller frees; CoTaskMemFree accepts null.
      CoTaskMemFree(name);
      // The cast to unsigned char matters for UTF-8 bytes above 127, which may be negative as char
      // and are then not valid for tolower.
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string wanted = m_language;
      for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A prefix is enough: "deu" matches "Deutsch".
      if (text.compare(0, wanted.size(), wanted) == 0) {
        chosen = static_cast<LONG>(i);
        break;
      }
    }
  }
  if (count > 0) select->Enable(chosen, AMSTREAMSELECTENABLE_ENABLE);
  select->Release();
  std::lock_guard<std::mutex> lock(m_lock);
  // -1 says there was no stream to choose from.
  m_chosenAudio = count > 0 ? chosen : -1;
}

void CTvHost::RebuildConnections(int mask) {
  // Under the graph's lock: a zap's seek on the host's main thread pauses
  // and runs the graph again, and the rebuild must bring the graph back to
  // the state the user asked for, not to the pause in the middle of a seek.
  m_graph->Reconfigure([&] {
    // Pin 0 is the audio pin, pin 1 the video pin: bit 0 and bit 1 of the mask.
    IEnumPins* pins = nullptr;
    // Leaves only the lambda; OnGraphRebuild and the count below still follow.
    if (FAILED(m_source->EnumPins(&pins)) || !pins) return;
    IPin* pin = nullptr;
    for (int index = 0; pins->Next(1, &pin, nullptr) == S_OK; ++index) {
      IPin* peer = nullptr;
      // Mask 2 picks index 1 alone, mask 3 both pins. A pin without a peer is passed over.
      if ((mask & (1 << index)) && SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
        // Both ends are disconnected, as each pin keeps its own side of the connection. The
        // reference from ConnectedTo holds the peer until it has been connected again.
        m_graph->Disconnect(pin);
        m_graph->Disconnect(peer);
        m_graph->ConnectDirect(pin, peer, nullptr);
        peer->Release();
      }
      pin->Release();
    }
    pins->Release();
  });
  IBrisklet* control = nullptr;
  if (SUCCEEDED(m_source->QueryInterface(IID_IBrisklet, reinterpret_cast<void**>(&control)))) {
    // Told only after Reconfigure has returned, when the reconnecting is over.
    control->OnGraphRebuild(mask);
    control->Release();
  }
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_rebuilds;
}

int CTvHost::MediaTypeChanges() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_mediaTypeChanges;
}
int CTvHost::Rebuilds() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_rebuilds;
}
int CTvHost::AudioRequests() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_audioRequests;
}
int CTvHost::ChosenAudioStream() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_chosenAudio;
}
std::vector<VideoFormatReport> CTvHost::VideoFormats() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_videoFormats;
}

}  // namespace host
